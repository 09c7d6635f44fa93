// The sanitizers' options of every program of the sanitizer build
// (cmake/Sanitizers.cmake), read by their runtimes before main. The
// environment (ASAN_OPTIONS, ...) still overrides them; these hold where a
// program is started with an environment of its own.

#define PLINVA_SUPPRESSIONS(file) "suppressions=" PLINVA_SANITIZER_SUPPRESSIONS_DIR "/" file

extern "C" {

// Stack use after return stays off: the web view's script engine scans the
// real stack for live objects and would miss those kept in the fake frames.
const char* __asan_default_options() {
  return "detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_odr_violation=2:"
         "print_suppressions=0:" PLINVA_SUPPRESSIONS("asan.supp");
}

const char* __lsan_default_options() { return "print_suppressions=0:" PLINVA_SUPPRESSIONS("lsan.supp"); }

const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:" PLINVA_SUPPRESSIONS("ubsan.supp");
}

}
