#include "platform/opener.h"

#include "core/text.h"

namespace kl {

bool opener_accepts_scheme(const std::string& scheme) {
  const std::string s = ascii_lower(scheme);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

}  // namespace kl
