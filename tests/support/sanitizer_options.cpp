// Defaults for the sanitizer suites, built into every test binary. umockdev's
// preload has to come first in the process, ahead of the ASan runtime.
// LeakSanitizer stays on (ASan's default): each test program is checked for
// leaks as it exits, the simulated cabinet's GLib and umockdev code included,
// and none needs a suppression.
extern "C" {
__attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "verify_asan_link_order=0";
}
__attribute__((visibility("default"), used)) const char *__tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1";
}
__attribute__((visibility("default"), used)) const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}
}
