#pragma once
// The signed access-point list: its reader, and the signature check and reading together.
//
// The list is UTF-8 JSON, an optional byte-order mark at its start being ignored:
//   {"points": [{"name": "...", "url": "https://...", "region": "..."}, ...]}
// Other fields are ignored at both levels; a field given twice, a missing `points`, `name` or
// `url`, a value of the wrong type (`region` may be a string or null) or anything after the
// value is refused. A record may also be written as the array of its field values in field
// order: an entry as [name, url] or [name, url, region], the whole list as [points].
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "server/access.h"

namespace kl {

// The most points one list may name.
inline constexpr std::size_t kMaxAccessPoints = 32;
// The longest list text, and the longest signature text, that is looked at: 32 points at full
// length (names of 40 four-byte characters, regions as long, addresses of 270 bytes) take about
// 20 KiB, a signature text under 1 KiB. A longer text is refused before anything is done with it.
inline constexpr std::size_t kMaxAccessListBytes = 64 * 1024;

// "the list is larger than 65536 bytes" (`what` "the list"), the same for "the signature".
[[nodiscard]] std::string larger_than_bound(std::string_view what);

// Reads a list. Failure texts, in the order they are checked:
//   "the list is not JSON of its shape: {description}"  the description names line and column
//   "the list names more than 32 points"                 counted before any entry is checked
//   "point {n}: a name is 1 to 40 characters"            after trimming; no control character
//   "point {n}: {url} is not an https origin"            {url} as written in the list
// n counts entries from 1 in file order. An address must be exactly an https origin (path "/",
// no user, query or fragment, any port), or the same with http for localhost, 127.0.0.0/8 or
// [::1]; it is kept in its normal form. A later entry of an origin already listed is dropped
// without a message, and still counted. An empty region (after trimming) is absent.
[[nodiscard]] Result<std::vector<AccessPoint>> parse_access_list(std::string_view text);

// The list as the page or the kept files give it: a list or signature text longer than
// kMaxAccessListBytes is refused at once (larger_than_bound: the list first); then `list` is
// checked against `signature_text` with `update_key` (see verify_signed_text, byte for byte as
// received), then read. The failure is the first sentence of these steps.
[[nodiscard]] Result<std::vector<AccessPoint>> read_signed_access_list(
    std::string_view list, std::string_view signature_text, std::string_view update_key);

}  // namespace kl
