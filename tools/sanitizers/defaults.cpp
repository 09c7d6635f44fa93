// The sanitizers' options of every program of the sanitizer build
// (cmake/Sanitizers.cmake), read by their runtimes before main. The
// environment (ASAN_OPTIONS, ...) still overrides them; these hold where a
// program is started with an environment of its own.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PLINVA_SUPPRESSIONS(file) "suppressions=" PLINVA_SANITIZER_SUPPRESSIONS_DIR "/" file
#define PLINVA_ASAN_OPTIONS                                                                       \
  "check_initialization_order=1:strict_init_order=1:detect_odr_violation=2:print_suppressions=0:" \
  PLINVA_SUPPRESSIONS("asan.supp")

namespace {

// Whether /proc names this process by its own number. Not so for a program
// the shell commands' containment starts (a process namespace of its own that
// keeps the user's /proc, as the fake Codex agent runs in the tests): there
// the leak check cannot find the process's threads and ends it with an error
// of its own, so it is off for such a process; every other check stays. Raw
// system calls and no instrumentation: this runs before the sanitizers have
// started.
__attribute__((no_sanitize("address", "undefined"))) bool proc_names_this_process() {
  char self[24] = {};
  long length = ::syscall(SYS_readlinkat, AT_FDCWD, "/proc/self", self, sizeof self - 1);
  if (length <= 0) return false;
  long named = 0;
  for (long i = 0; i < length; ++i) {
    if (self[i] < '0' || self[i] > '9') return false;
    named = named * 10 + (self[i] - '0');
  }
  return named == ::syscall(SYS_getpid);
}

}  // namespace

extern "C" {

// Stack use after return stays off: the web view's script engine scans the
// real stack for live objects and would miss those kept in the fake frames.
__attribute__((no_sanitize("address", "undefined"))) const char* __asan_default_options() {
  return proc_names_this_process() ? "detect_leaks=1:" PLINVA_ASAN_OPTIONS : "detect_leaks=0:" PLINVA_ASAN_OPTIONS;
}

const char* __lsan_default_options() { return "print_suppressions=0:" PLINVA_SUPPRESSIONS("lsan.supp"); }

const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:" PLINVA_SUPPRESSIONS("ubsan.supp");
}

}
