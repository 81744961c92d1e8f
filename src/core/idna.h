#pragma once
// The IDNA step of the URL host parser: a domain with non-ASCII code points to its ASCII form.
// One backend per system: ICU's UTS #46 on Linux (platform/linux/idna_icu.cpp), the system's own
// on Windows (platform/windows/idna_windows.cpp: the system's ICU where it loads, IdnToAscii
// otherwise).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace kl::idna {

enum class Engine {
  icu_uts46,        // UTS #46 as ICU implements it, with the URL Standard's options
  windows_idn_api,  // the Windows IdnToAscii function, without its STD3 rules
};

struct Implementation {
  Engine engine = Engine::icu_uts46;
  std::string description;  // for reports, e.g. "ICU 72.1, Unicode 15.0"
  // The Unicode version of the mapping data, when the implementation says which.
  std::optional<std::pair<int, int>> unicode_version;
};

// The implementation that to_ascii uses in this process.
[[nodiscard]] const Implementation& implementation();

// The domain (valid UTF-8) in ASCII, as the URL Standard's "domain to ASCII" with beStrict false
// asks: UTS #46 ToASCII with CheckBidi, CheckJoiners, nontransitional processing, and neither
// STD3 rules, hyphen checks nor DNS length checks. Fails with "invalid international domain
// name". The result may be empty (every code point mapped away); the caller judges that.
[[nodiscard]] Result<std::string> to_ascii(std::string_view domain);

}  // namespace kl::idna
