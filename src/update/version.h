#pragma once
// Semantic versions (SemVer 2.0.0) and the order in which updates are offered.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kl::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
  std::vector<std::string> build;        // dot-separated identifiers, empty when none

  // The normalised text: "1.2.3", "1.2.3-rc.1", "1.2.3+build.5".
  [[nodiscard]] std::string text() const;
};

// Parses a semantic version after removing one leading letter "v" ("v1.2.3"; "vv1.2.3" is none).
// Strict: three numbers without leading zeros, each within 64 bits; pre-release identifiers of
// [0-9A-Za-z-], numeric ones without leading zeros; build identifiers of [0-9A-Za-z-]; nothing
// else, no white space. The failure text says what is wrong ("unexpected character ' ' after
// patch version number").
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// SemVer precedence: major, minor, patch numerically; a version with a pre-release ranks below
// the same version without one; pre-release identifiers compared one by one (numeric ones
// numerically and below alphanumeric ones, which compare in ASCII order; a shorter list that is a
// prefix of a longer one ranks below it). Versions equal in all that are ordered by their build
// metadata, so that a rebuild can be published: no build metadata ranks below any, and the
// identifiers compare like pre-release ones (numeric ones with leading zeros by value, then by
// text). Two versions compare equal only when their texts are equal.
[[nodiscard]] std::strong_ordering compare_versions(const Version& a, const Version& b);

// True only when the published version is strictly newer than the running one: equal and older
// versions are never offered.
[[nodiscard]] bool is_newer(const Version& published, const Version& running);

}  // namespace kl::update
