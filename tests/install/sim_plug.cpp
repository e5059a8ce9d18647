// Plugs a simulated board for a host program built outside this tree, which
// loads this module before it calls kiv_io_init. Run beneath umockdev's
// preload, as the other USB tests are.
#include <cstring>

#include "cabinet.h"

extern "C" __attribute__((visibility("default"))) void kivio_test_plug(const char *model)
{
    static sim::Cabinet cabinet;
    if (std::strcmp(model, "dragon") == 0)
        cabinet.plug(sim::Model::Dragon);
    else if (std::strcmp(model, "chimera") == 0)
        cabinet.plug(sim::Model::Chimera);
    else
        cabinet.plug(sim::Model::P2IO);
}
