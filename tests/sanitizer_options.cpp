// Default settings of the sanitizer runtimes, linked into every executable of a
// sanitizer build so that tests, the binary under the end-to-end suite and a run by hand
// behave alike. The *SAN_OPTIONS variables still override them.
//
// Every finding ends the process with status 86, which no code path of the engine uses,
// so a report cannot pass for an expected failure (status 1).

extern "C" {

// allocator_may_return_null: a failed allocation takes the engine's own out-of-memory
// path, as in a normal build, instead of a sanitizer report.
const char* __asan_default_options() {
    return "halt_on_error=1:detect_leaks=1:allocator_may_return_null=1:exitcode=86";
}

const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1:exitcode=86";
}

const char* __lsan_default_options() {
    return "exitcode=86";
}

// Mesa's software Vulkan driver keeps 1200 bytes it never frees, and ggml's Vulkan
// registry keeps its devices in a function-local static vector of raw pointers, which
// is destroyed before the leak check; nothing of ours.
const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\n"
           "leak:ggml_backend_vk_reg_get_device\n";
}

}  // extern "C"
