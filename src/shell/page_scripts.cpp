/*
 * Builds the page-globals script by concatenating JavaScript assignments, placing each value
 * inside a double-quoted string literal through append_escaped. It also hands out the compiled-in
 * conditioning script unchanged.
 */
#include "shell/page_scripts.h"

namespace kl {

namespace embedded {
extern const std::string_view conditioning_js;
}

namespace {

// Only what could end the string literal or the script element early is escaped; U+2028 and
// U+2029 are valid inside string literals and pass unchanged.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
        out += "\\u003C";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string page_globals_script(const Url& server, const std::vector<Url>& trusted,
                                std::string_view version, const std::optional<std::string>& device,
                                const std::optional<std::string>& mac) {
  std::string out = "window.__SERVER__ = \"";
  append_escaped(out, server.href());
  out += "\"; window.__SERVERS__ = [";
  // Puts a separator only between items: two URLs give `["u1", "u2"]`, and an empty list gives
  // `[]`.
  bool first = true;
  for (const Url& url : trusted) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    append_escaped(out, url.href());
    out += '"';
  }
  out += "]; window.__DESKTOP__ = true; window.__DESKTOP_VERSION__ = \"";
  append_escaped(out, version);
  out += "\"; window.__DESKTOP_UPDATES__ = true; window.__DESKTOP_NOTICES__ = true;";
  // An absent device or mac leaves out the whole assignment, so the page sees the global as
  // undefined rather than as an empty string.
  if (device) {
    out += " window.__DEVICE__ = \"";
    append_escaped(out, *device);
    out += "\";";
  }
  if (mac) {
    out += " window.__MAC__ = \"";
    append_escaped(out, *mac);
    out += "\";";
  }
  return out;
}

std::string_view conditioning_script() {
  return embedded::conditioning_js;
}

}  // namespace kl
