/*
 * Puts the scheme filter in front of the backend's address hook, while the file operations go
 * straight to their hooks.
 */
#include "platform/opener.h"

#include "core/text.h"

namespace kl {

bool opener_accepts_scheme(const std::string& scheme) {
  // Lowercased first, so "HTTPS" passes just as "https" does.
  const std::string s = ascii_lower(scheme);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

Result<void> Opener::open_address(const std::string& address) {
  // The scheme is everything before the first colon, and an address without a colon fails.
  const auto colon = address.find(':');
  if (colon == std::string::npos || !opener_accepts_scheme(address.substr(0, colon)))
    return fail("this address is not handed to other programs: " + address);
  return open_address_impl(address);
}

Result<void> Opener::open_path(const std::filesystem::path& file) {
  return open_path_impl(file);
}

Result<void> Opener::show_in_folder(const std::filesystem::path& file) {
  return show_in_folder_impl(file);
}

}  // namespace kl
