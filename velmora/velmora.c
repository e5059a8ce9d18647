/* Stand-in for the host's input library on machines without the host: it
 * accepts every call and does nothing of consequence. */
#include "velmora.h"

#ifdef _WIN32
#  define VELMORA_API /* exported through velmora.def */
#else
#  define VELMORA_API __attribute__((visibility("default")))
#endif

VELMORA_API int input_init(void *a, void *b, void *c)
{
    (void)a;
    (void)b;
    (void)c;
    return 1;
}

VELMORA_API int mapper_config_load(const char *name)
{
    (void)name;
    return 1;
}

VELMORA_API void input_fini(void) {}
