/*
 * Derives two machine values. The first is a hex SHA-256 digest of a fixed prefix plus the
 * normalised machine id. The second is the colon-separated MAC text of the first adapter whose
 * first six bytes are not all zero. Each public getter computes its value once per process under
 * std::call_once and returns the cached copy on every later call.
 */
#include "services/device_identity.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/text.h"

namespace kl {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The high nibble comes first: byte 0x3A gives "3a".
void append_hex(std::string& out, std::uint8_t byte) {
  out += hex_digits[byte >> 4];
  out += hex_digits[byte & 0x0F];
}

// Bytes that are not UTF-8 become U+FFFD, as text read from the system is taken elsewhere.
std::string as_utf8(std::string_view raw) {
  std::string text;
  std::size_t pos = 0;
  while (pos < raw.size()) append_utf8(text, next_code_point(raw, pos));
  return text;
}

}  // namespace

std::optional<std::string> identity_from_machine_id(std::string_view raw) {
  // The id is normalised before hashing, so " ABC-1\n" and "abc-1" give the same digest.
  const std::string id = ascii_lower(trim_unicode_white_space(as_utf8(raw)));
  if (id.empty()) return std::nullopt;
  // sodium_init returns a negative value on failure; no identity is given then.
  if (sodium_init() < 0) return std::nullopt;
  const std::string input = "lumetra-machine:" + id;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()),
                     input.size());
  std::string hex;
  for (const unsigned char byte : digest) append_hex(hex, byte);
  return hex;
}

std::optional<std::string> mac_from_adapters(
    const std::vector<std::vector<std::uint8_t>>& addresses) {
  for (const auto& address : addresses) {
    // The array is zero-filled, so a short address is padded: {0x02,0x11} reads as
    // 02:11:00:00:00:00.
    std::array<std::uint8_t, 6> first{};
    std::copy_n(address.begin(), std::min<std::size_t>(address.size(), first.size()),
                first.begin());
    if (std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; })) continue;
    // A set group bit in the first usable adapter ends the search with no MAC; later adapters are
    // not tried.
    if (first[0] & 0x01) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (i) text += ':';
      append_hex(text, first[i]);
    }
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> device_identity(MachineInfo& info) {
  static std::once_flag once;
  static std::optional<std::string> value;
  // call_once makes concurrent first callers wait. When machine_id gives nothing, the value stays
  // absent for the rest of the process.
  std::call_once(once, [&] {
    if (const auto raw = info.machine_id()) value = identity_from_machine_id(*raw);
  });
  return value;
}

std::optional<std::string> mac_text(MachineInfo& info) {
  static std::once_flag once;
  static std::optional<std::string> value;
  std::call_once(once, [&] { value = mac_from_adapters(info.adapter_addresses()); });
  return value;
}

}  // namespace kl
