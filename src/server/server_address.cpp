#include "server/server_address.h"

#include <cstdlib>

#include "core/log.h"
#include "core/path_text.h"
#include "core/small_file.h"
#include "core/text.h"
#include "platform/environment.h"

namespace kl {
namespace {

// The text of a source when it is usable: valid UTF-8 and not empty once trimmed.
std::optional<std::string> usable_text(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string trimmed = trim_unicode_white_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string unusable(std::string_view address, std::string_view reason,
                     std::string_view source = "PLATFORM_SERVER") {
  return std::string(source) + " is not a usable address: " + std::string(address) + " (" +
         std::string(reason) + ")";
}

}  // namespace

std::optional<std::string> platform_server_from_environment() {
  return environment_value("PLATFORM_SERVER");
}

Result<Url> read_server_address(const std::optional<std::string>& platform_server_env,
                                const std::optional<std::filesystem::path>& data_folder,
                                std::string_view compiled_default) {
  std::optional<std::string> text;
  if (platform_server_env) text = usable_text(*platform_server_env);
  if (!text && data_folder) {
    const std::filesystem::path file = *data_folder / "server.url";
    const auto content = read_small_file(file, server_file_limit);
    if (content)
      text = usable_text(content.value());
    else if (content.kind() == SmallFileFault::too_large)
      return fail(unusable(
          path_text(file),
          "the file is longer than " + std::to_string(server_file_limit) + " bytes", "server.url"));
    else if (content.kind() == SmallFileFault::not_regular)
      // A FIFO would hold the start, a device never end: passed over, and said.
      log_line("the server address kept here is not used: server.url is not a regular file");
  }
  if (!text) text = trim_unicode_white_space(compiled_default);

  auto url = parse_url(*text);
  if (!url) return fail(unusable(without_user_info(*text), url.error()));
  // Every script of the page would read them in its address, and the page's own relative
  // requests would fail: the address is refused, and shown without them.
  if (!url->username.empty() || !url->password.empty())
    return fail(unusable(loggable_href(*url), "credentials do not belong in the server's address"));
  return url;
}

}  // namespace kl
