// The IDNA step on Windows: the system's own ICU (icu.dll, Windows 10 1903 and later) with the
// same UTS #46 options as the Linux build; where it does not load, the system's IdnToAscii.
// IdnToAscii follows older IDNA rules (transitional processing, its own mapping table, hyphen,
// empty-label and length checks, no Bidi rule), so some hosts come out differently or are
// refused; tests/unit/url_conformance_test.cpp lists each with its reason.
#include <windows.h>

#include <climits>
#include <cstdint>
#include <string>

#include "core/idna.h"

namespace kl::idna {
namespace {

// The parts of ICU's C interface used here, as icu.dll exports them (no version suffix). The
// values are ICU's stable ones (unicode/uidna.h, unicode/utypes.h).
using UErrorCode = int;
constexpr UErrorCode kZeroError = 0;
constexpr UErrorCode kBufferOverflowError = 15;
using UVersionInfo = std::uint8_t[4];
struct UIDNAInfo {
  std::int16_t size;
  std::int8_t is_transitional_different;
  std::int8_t reserved_b3;
  std::uint32_t errors;
  std::int32_t reserved_i2;
  std::int32_t reserved_i3;
};
struct UIDNA;

constexpr std::uint32_t kCheckBidi = 0x4;
constexpr std::uint32_t kCheckContextJ = 0x8;
constexpr std::uint32_t kNontransitionalToAscii = 0x10;
constexpr std::uint32_t kNontransitionalToUnicode = 0x20;
// Empty label, label too long, domain name too long, leading and trailing hyphen, hyphens in
// the third and fourth place: the checks the URL Standard leaves off.
constexpr std::uint32_t kIgnoredErrors = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20;

using OpenUts46 = UIDNA* (*)(std::uint32_t, UErrorCode*);
using NameToAsciiUtf8 = std::int32_t (*)(const UIDNA*, const char*, std::int32_t, char*,
                                         std::int32_t, UIDNAInfo*, UErrorCode*);
using GetVersion = void (*)(std::uint8_t*);

struct SystemIdna {
  Implementation described;
  const UIDNA* uts46 = nullptr;  // null: IdnToAscii
  NameToAsciiUtf8 name_to_ascii = nullptr;
};

template <class F>
F function(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::string version_text(const std::uint8_t* version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]);
}

SystemIdna load() {
  // Only from the system folder: a DLL of that name beside the program must not be picked up.
  if (HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    const auto open = function<OpenUts46>(icu, "uidna_openUTS46");
    const auto name_to_ascii = function<NameToAsciiUtf8>(icu, "uidna_nameToASCII_UTF8");
    const auto icu_version = function<GetVersion>(icu, "u_getVersion");
    const auto unicode_version = function<GetVersion>(icu, "u_getUnicodeVersion");
    if (open && name_to_ascii && icu_version && unicode_version) {
      UErrorCode status = kZeroError;
      const UIDNA* uts46 =
          open(kCheckBidi | kCheckContextJ | kNontransitionalToAscii | kNontransitionalToUnicode,
               &status);
      if (status <= kZeroError && uts46 != nullptr) {
        UVersionInfo icu_v{};
        UVersionInfo unicode_v{};
        icu_version(icu_v);
        unicode_version(unicode_v);
        // The library stays loaded for the life of the process, like the object it made.
        return SystemIdna{Implementation{Engine::icu_uts46,
                                         "the system's ICU " + version_text(icu_v) + ", Unicode " +
                                             version_text(unicode_v),
                                         std::pair<int, int>(unicode_v[0], unicode_v[1])},
                          uts46, name_to_ascii};
      }
    }
    FreeLibrary(icu);
  }
  return SystemIdna{
      Implementation{Engine::windows_idn_api, "the system's IdnToAscii", std::nullopt}, nullptr,
      nullptr};
}

const SystemIdna& system_idna() {
  static const SystemIdna loaded = load();
  return loaded;
}

Result<std::string> icu_to_ascii(const SystemIdna& idna, std::string_view domain) {
  const Failure invalid{"invalid international domain name"};
  if (domain.size() > INT32_MAX / 4) return invalid;
  std::string result(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = kZeroError;
    UIDNAInfo info{sizeof(UIDNAInfo), 0, 0, 0, 0, 0};
    const std::int32_t written =
        idna.name_to_ascii(idna.uts46, domain.data(), static_cast<std::int32_t>(domain.size()),
                           result.data(), static_cast<std::int32_t>(result.size()), &info, &status);
    if (status == kBufferOverflowError && attempt == 0) {
      result.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (status > kZeroError || (info.errors & ~kIgnoredErrors) != 0) return invalid;
    result.resize(static_cast<std::size_t>(written));
    return result;
  }
  return invalid;
}

Result<std::string> idn_to_ascii(std::string_view domain) {
  const Failure invalid{"invalid international domain name"};
  if (domain.size() > INT_MAX / 2) return invalid;
  const int length = static_cast<int>(domain.size());
  const int wide_length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(), length, nullptr, 0);
  if (wide_length <= 0) return invalid;
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(), length, wide.data(),
                      wide_length);
  // IdnToAscii only knows transitional processing, which maps the four deviation characters
  // (sharp s, final sigma, the zero-width joiners) to other letters or away: "faß.de" would
  // become the different name "fass.de". Refused instead, so that no host silently turns into
  // another one.
  for (const wchar_t c : wide) {
    if (c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D) return invalid;
  }
  // No flags: unassigned code points refused, no STD3 rules (the URL Standard's choice).
  const int ascii_length = IdnToAscii(0, wide.data(), wide_length, nullptr, 0);
  if (ascii_length <= 0) return invalid;
  std::wstring ascii(static_cast<std::size_t>(ascii_length), L'\0');
  if (IdnToAscii(0, wide.data(), wide_length, ascii.data(), ascii_length) != ascii_length) {
    return invalid;
  }
  std::string result;
  result.reserve(ascii.size());
  for (const wchar_t c : ascii) {
    if (c >= 0x80) return invalid;  // not ASCII: not an answer this function may give
    result += static_cast<char>(c);
  }
  return result;
}

}  // namespace

const Implementation& implementation() {
  return system_idna().described;
}

Result<std::string> to_ascii(std::string_view domain) {
  const SystemIdna& idna = system_idna();
  if (idna.uts46 != nullptr) return icu_to_ascii(idna, domain);
  return idn_to_ascii(domain);
}

}  // namespace kl::idna
