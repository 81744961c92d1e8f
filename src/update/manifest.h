#pragma once
// The update manifest a broker publishes at desktop/latest.json, read strictly: a field given
// twice, a field of the wrong type and a missing required field are failures, with the texts
// the update window shows under "Details".
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/url.h"
#include "update/date_time.h"
#include "update/failure.h"
#include "update/version.h"

namespace kl::update {

struct PlatformEntry {
  Url url;  // absolute
  std::string signature;
};

struct Manifest {
  Version version;  // from `version`, or from `name`
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // The `platforms` map when it is given (and not null).
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // The top-level `url` and `signature`, which serve every system when `platforms` is absent.
  std::optional<PlatformEntry> everywhere;
};

// Reads a manifest body. A body that is not JSON at all fails with kind http_client and the
// JSON reader's description (with line and column); JSON that is not a manifest fails with kind
// manifest_shape and one of: "duplicate field `{name}`", "missing field `{name}`",
// "the `url` field was not set on the updater response", "the `signature` field was not set on
// the updater response", "invalid value for `pub_date`: {reason}", "invalid value for
// `{field}`: {reason}", "invalid type for `{field}`: {found}, expected {wanted}".
//
// `version` may be named `name`; giving both is a duplicate ("duplicate field `version`"). Fields
// of other names are ignored, whatever they hold. Duplicates are looked for among the fields the
// manifest defines, the keys of `platforms` and the fields of each platform entry.
[[nodiscard]] UpdateResult<Manifest> read_manifest(std::string_view body);

}  // namespace kl::update
