#include "server/server_address.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/path_text.h"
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

enum class FileRead { text, unreadable, too_long };

// Reads at most `server_file_limit` bytes, and one more to tell a longer file.
FileRead read_bounded_file(const std::filesystem::path& path, std::string& content) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return FileRead::unreadable;
  std::ifstream file(path, std::ios::binary);
  if (!file) return FileRead::unreadable;
  content.resize(server_file_limit + 1);
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (file.bad()) return FileRead::unreadable;
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content.size() > server_file_limit ? FileRead::too_long : FileRead::text;
}

std::string unusable(std::string_view address, std::string_view reason) {
  return "PLATFORM_SERVER is not a usable address: " + std::string(address) + " (" +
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
    std::string content;
    switch (read_bounded_file(file, content)) {
      case FileRead::text:
        text = usable_text(content);
        break;
      case FileRead::too_long:
        return fail(unusable(path_text(file), "the file is longer than " +
                                                  std::to_string(server_file_limit) + " bytes"));
      case FileRead::unreadable:
        break;
    }
  }
  if (!text) text = trim_unicode_white_space(compiled_default);

  auto url = parse_url(*text);
  if (!url) return fail(unusable(without_user_info(*text), url.error()));
  return url;
}

}  // namespace kl
