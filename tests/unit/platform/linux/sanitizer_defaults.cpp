// Sanitizer settings of the tests against real desktop services; read only by a sanitizer build.
// Full stacks on allocation tell leaks inside the desktop libraries apart from the shell's own.

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// libsecret keeps a prompt's D-Bus proxy when the prompt cannot be shown (no prompter on the bus).
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:_secret_prompt_instance\n";
}

}  // extern "C"
