/*
 * Builds addresses on the local asset origin and tells whether a parsed address lies on it.
 */
#include "platform/local_pages.h"

namespace kl {

std::string local_page_address(const std::string& page) {
  return std::string(kLocalScheme) + "://" + kLocalHost + page;
}

bool is_local_address(const Url& address) {
  return address.scheme == kLocalScheme && address.host == kLocalHost;
}

}  // namespace kl
