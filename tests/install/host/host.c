/* A host as small as one can be, built against an installed kivio: it plugs a
 * simulated board when told where the plug module is, polls, sets the lamps
 * and prints what it saw. */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <kivio.h>

static void sink(const char *module, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    printf("log %s: ", module);
    vprintf(format, args);
    printf("\n");
    va_end(args);
}

int main(void)
{
    const char *plug_module = getenv("KIVIO_TEST_PLUG");
    if (plug_module != NULL) {
        void *module = dlopen(plug_module, RTLD_NOW);
        void (*plug)(const char *) = module != NULL ? (void (*)(const char *))dlsym(module, "kivio_test_plug") : NULL;
        if (plug == NULL) {
            fprintf(stderr, "host: cannot plug a board: %s\n", dlerror());
            return 2;
        }
        plug("p2io");
    }
    kiv_io_set_loggers(sink, sink, sink, sink);
    const bool found = kiv_io_init(NULL, NULL, NULL);
    printf("init %d\n", found ? 1 : 0);
    uint32_t pads = 0;
    for (int i = 0; i < 20; ++i)
        pads |= kiv_io_read_pad();
    printf("polled %s\n", found ? "yes" : "no");
    kiv_io_set_lights_p3io(0x1);
    kiv_io_set_lights_extio(0x4000);
    kiv_io_fini();
    printf("done\n");
    return found ? 0 : 1;
}
