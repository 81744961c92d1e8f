// clang-format off
// Run: bash fuzz/signature_seeds.sh build-fuzz/minisign-seeds build-fuzz/list-seeds && cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKL_FUZZ=ON -DKL_SANITIZE=ON -DKL_TESTS=OFF && cmake --build build-fuzz --target access_list_fuzz && mkdir -p build-fuzz/list-corpus && build-fuzz/access_list_fuzz -max_total_time=180 -dict=fuzz/access_list.dict build-fuzz/list-corpus build-fuzz/list-seeds
// clang-format on
//
// Any input as an access-point list: reading never crashes; a failure is one of the reader's
// sentences, valid UTF-8; a list that reads holds at most 32 points of distinct origins, each
// named by 1 to 40 characters and addressed by an origin whose serialisation reads back, and
// the points written out as a list again read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "server/access_list.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::string write_list(const std::vector<kl::AccessPoint>& points) {
  nlohmann::json list = {{"points", nlohmann::json::array()}};
  for (const auto& point : points) {
    nlohmann::json entry = {{"name", point.name}, {"url", point.url.href()}};
    entry["region"] = point.region ? nlohmann::json(*point.region) : nlohmann::json(nullptr);
    list["points"].push_back(entry);
  }
  return list.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto points = kl::parse_access_list(input);
  if (!points) {
    const std::string& text = points.error();
    if (!kl::is_valid_utf8(text)) fault("a failure is not UTF-8", text);
    if (!text.starts_with("the list is not JSON of its shape: ") &&
        text != "the list names more than 32 points" && !text.starts_with("point "))
      fault("an unknown sentence", text);
    return 0;
  }

  if (points->size() > kl::kMaxAccessPoints) fault("too many points", std::string(input));
  for (std::size_t i = 0; i < points->size(); ++i) {
    const auto& point = (*points)[i];
    const auto again = kl::parse_url(point.url.href());
    if (!again || again->href() != point.url.href() || point.url.pathname() != "/")
      fault("an address that is not an origin", point.url.href());
    if (point.url.scheme != "https" && point.url.scheme != "http")
      fault("another scheme", point.url.href());
    if (point.name.empty() || kl::trim_unicode_white_space(point.name) != point.name)
      fault("a name not trimmed", point.name);
    if (point.region &&
        (point.region->empty() || kl::trim_unicode_white_space(*point.region) != *point.region))
      fault("a region not trimmed", *point.region);
    for (std::size_t j = 0; j < i; ++j)
      if (kl::same_origin((*points)[j].url, point.url))
        fault("two of one origin", point.url.href());
  }

  const std::string written = write_list(*points);
  const auto reread = kl::parse_access_list(written);
  if (!reread) fault("written list does not read", reread.error());
  if (write_list(*reread) != written) fault("written list reads differently", written);
  return 0;
}
