#include "server/server_address.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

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

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return content;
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
    if (auto content = read_whole_file(*data_folder / "server.url")) text = usable_text(*content);
  }
  if (!text) text = trim_unicode_white_space(compiled_default);

  auto url = parse_url(*text);
  if (!url) {
    return fail("PLATFORM_SERVER is not a usable address: " + *text + " (" + url.error() + ")");
  }
  return url;
}

}  // namespace kl
