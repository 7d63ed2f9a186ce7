// The coverage hook for programs built from the covered libraries that are not fuzz targets (the test
// suites of the same build): it does nothing. A fuzz target's driver defines the real one.
extern "C" __attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {}
