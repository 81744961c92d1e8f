// The IDNA step through ICU's UTS #46 implementation (the library browsers use for URL hosts).
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/uversion.h>

#include <climits>
#include <cstdint>

#include "core/idna.h"

namespace kl::idna {
namespace {

const UIDNA* uts46() {
  // The URL Standard's options: CheckBidi, CheckJoiners, nontransitional processing, no STD3
  // rules. Hyphen and DNS length checks are left off by ignoring their error bits. ICU's
  // UTS #46 object is immutable, so one instance serves every thread.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* created =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? created : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

const Implementation& implementation() {
  static const Implementation described = [] {
    UVersionInfo icu;
    UVersionInfo unicode;
    u_getVersion(icu);
    u_getUnicodeVersion(unicode);
    return Implementation{Engine::icu_uts46,
                          "ICU " + std::to_string(icu[0]) + "." + std::to_string(icu[1]) +
                              ", Unicode " + std::to_string(unicode[0]) + "." +
                              std::to_string(unicode[1]),
                          std::pair<int, int>(unicode[0], unicode[1])};
  }();
  return described;
}

Result<std::string> to_ascii(std::string_view domain) {
  const Failure invalid{"invalid international domain name"};
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return invalid;
  const auto length = static_cast<int32_t>(domain.size());
  std::string result(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t written =
        uidna_nameToASCII_UTF8(idna, domain.data(), length, result.data(),
                               static_cast<int32_t>(result.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      result.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return invalid;
    result.resize(static_cast<std::size_t>(written));
    return result;
  }
  return invalid;
}

}  // namespace kl::idna
