// Prints the udev rules that give the seated user access to every board of
// the model table, so that the ids are written in one place only.
#include <cstdio>

#include "base/board_model.h"

int main()
{
    std::printf("# Generated from the board table of kivio. The seated user may open the\n"
                "# cabinet's I/O board without root.\n");
    for (const BoardProfile &row : board_ids) {
        std::printf("SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\"\n",
                    row.vendor_id, row.product_id);
    }
    return 0;
}
