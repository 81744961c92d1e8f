// clang-format off
// Run: cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKL_FUZZ=ON -DKL_SANITIZE=ON -DKL_TESTS=OFF && cmake --build build-fuzz --target manifest_fuzz && mkdir -p build-fuzz/manifest-corpus && build-fuzz/manifest_fuzz -max_total_time=180 -dict=fuzz/manifest.dict build-fuzz/manifest-corpus fuzz/manifest_seeds
// clang-format on
//
// Reads the input as a manifest. Whatever reads must hold together: its version's normalised
// text parses to the same text, the date is a real calendar date, and the entry chosen for each
// kind of copy is one of the manifest's own. A failure must carry a text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "update/check.h"
#include "update/manifest.h"
#include "update/record.h"

namespace {

[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kl::update;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = read_manifest(body);
  if (!manifest.ok()) {
    if (manifest.error().empty()) stop("a failure without a text");
    if (manifest.kind() != FailureKind::http_client &&
        manifest.kind() != FailureKind::manifest_shape) {
      stop("a failure of an unexpected kind");
    }
    return 0;
  }
  const std::string text = manifest->version.text();
  auto again = parse_version(text);
  if (!again.ok() || again->text() != text || compare_versions(*again, manifest->version) != 0) {
    stop("a version whose text does not read back");
  }
  if (const auto& date = manifest->pub_date) {
    if (date->month < 1 || date->month > 12 || date->day < 1 || date->day > 31 || date->hour > 23 ||
        date->minute > 59 || date->second > 60 || date->nanosecond > 999999999 ||
        date->offset_minutes < -1439 || date->offset_minutes > 1439 ||
        calendar_date_text(*date).empty()) {
      stop("a date out of range");
    }
  }
  if (!manifest->platforms && !manifest->everywhere) stop("a manifest without any entry");
  for (auto system : {TargetSystem::windows_x86_64, TargetSystem::linux_x86_64}) {
    for (auto kind :
         {InstallKind::unmarked, InstallKind::setup_program, InstallKind::debian_package}) {
      auto entry = choose_entry(*manifest, package_keys(system, kind));
      if (!entry.ok() && entry.kind() != FailureKind::platforms_not_found) stop("entry failure");
    }
  }
  if (manifest->notes) {
    const auto notes = prepare_notes(*manifest->notes, text);
    UpdateRecord record;
    record.notes = notes;
    if (!record_json(record).ok()) stop("notes from JSON that cannot be written as JSON");
  }
  return 0;
}
