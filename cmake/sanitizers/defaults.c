// Run-time defaults of the sanitizers, linked into every executable of a
// sanitized build (see qm_sanitizer_defaults). The environment's *SAN_OPTIONS
// are applied after these and win.
#if defined(QM_SANITIZE_address)
const char* __asan_default_options(void);
const char* __lsan_default_options(void);
const char* __ubsan_default_options(void);

// A report ends the process with a failure (ASan does by default; UBSan is
// built with -fno-sanitize-recover); leaks are reported at exit.
const char* __asan_default_options(void) { return "detect_leaks=1:abort_on_error=0:check_initialization_order=1"; }
// Weak: a test whose leak check needs other options (one that dlopens an
// instrumented library, say) defines its own.
__attribute__((weak)) const char* __lsan_default_options(void) {
  return "suppressions=" QM_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}
const char* __ubsan_default_options(void) { return "print_stacktrace=1:halt_on_error=1"; }
#elif defined(QM_SANITIZE_thread)
const char* __tsan_default_options(void);

// Every race is reported and the run goes on, so one run lists them all; the
// process still exits with a failure when it reported any.
const char* __tsan_default_options(void) {
  return "suppressions=" QM_SANITIZER_DIR "/tsan.supp:halt_on_error=0:second_deadlock_stack=1:exitcode=66";
}
#endif
