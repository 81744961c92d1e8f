#pragma once
// GLib's errors as failure texts: the one way the Linux backends put a GError into words, as
// windows/wide_text.h does for the system's error codes.
#include <glib.h>

#include <string>
#include <string_view>

namespace kl::glib {

// The error's message; `fallback` when there is no error or it has no message.
[[nodiscard]] inline std::string error_text(const GError* error, std::string_view fallback) {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

// The same, and the error freed (`error` is left null): for an error this code owns.
[[nodiscard]] inline std::string take_error_text(GError*& error, std::string_view fallback) {
  std::string text = error_text(error, fallback);
  g_clear_error(&error);
  return text;
}

}  // namespace kl::glib
