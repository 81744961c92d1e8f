// Prints the page-globals script for the given arguments, so that the page tests can run the
// builder's real output in a browser.
//
//   kl-page-globals <server> [--trusted <address>]... [--version <text>] [--device <text>]
//                   [--mac <text>]
//
// Addresses are parsed like the shell parses them. The version defaults to the embedded one.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/url.h"
#include "shell/page_scripts.h"

namespace {

int usage() {
  std::fputs(
      "usage: kl-page-globals <server> [--trusted <address>]... [--version <text>] "
      "[--device <text>] [--mac <text>]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<kl::Url> server;
  std::vector<kl::Url> trusted;
  std::string version = kl::app_config().version;
  std::optional<std::string> device;
  std::optional<std::string> mac;

  const auto parse = [](std::string_view text) -> std::optional<kl::Url> {
    auto url = kl::parse_url(text);
    if (!url) {
      std::fprintf(stderr, "kl-page-globals: %.*s: %s\n", static_cast<int>(text.size()),
                   text.data(), url.error().c_str());
      return std::nullopt;
    }
    return std::move(url).value();
  };

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--trusted" && has_value) {
      auto url = parse(argv[++i]);
      if (!url) return 1;
      trusted.push_back(std::move(*url));
    } else if (arg == "--version" && has_value) {
      version = argv[++i];
    } else if (arg == "--device" && has_value) {
      device = argv[++i];
    } else if (arg == "--mac" && has_value) {
      mac = argv[++i];
    } else if (!arg.starts_with("--") && !server) {
      server = parse(arg);
      if (!server) return 1;
    } else {
      return usage();
    }
  }
  if (!server) return usage();

  const std::string script = kl::page_globals_script(*server, trusted, version, device, mac);
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}
