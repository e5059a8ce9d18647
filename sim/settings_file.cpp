#include "settings_file.h"

namespace sim {

std::string settings_text(const std::string &extio_port, const std::optional<std::string> &hd_variant)
{
    std::string text = "io=VCOM4\nx=3\nextio=" + extio_port + "\n";
    if (hd_variant)
        text += "hd=" + *hd_variant + "\n";
    return text;
}

} // namespace sim
