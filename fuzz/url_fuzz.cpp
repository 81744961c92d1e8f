// clang-format off
// Run: python3 fuzz/url_seeds.py build-fuzz/seeds && cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKL_FUZZ=ON -DKL_SANITIZE=ON -DKL_TESTS=OFF && cmake --build build-fuzz --target url_fuzz && mkdir -p build-fuzz/corpus && build-fuzz/url_fuzz -max_total_time=600 -dict=fuzz/url.dict build-fuzz/corpus build-fuzz/seeds
// clang-format on
//
// Parses the input on its own and against fixed bases; whatever parses must serialise to an
// href that parses again to the same href, with the same origin, also against a base (an href
// is absolute), and its host must agree with its host kind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url.h"

namespace {

void check_idempotent(const kl::Url& url, const kl::Url& base) {
  const std::string href = url.href();
  auto again = kl::parse_url(href);
  if (!again.ok()) {
    std::fprintf(stderr, "href %s does not parse: %s\n", href.c_str(), again.error().c_str());
    std::abort();
  }
  if (again->href() != href || again->origin() != url.origin()) {
    std::fprintf(stderr, "href %s parses to %s\n", href.c_str(), again->href().c_str());
    std::abort();
  }
  if (!kl::same_origin(url, *again)) {
    std::fprintf(stderr, "href %s is not of its own origin\n", href.c_str());
    std::abort();
  }
  auto against_base = kl::parse_url(href, &base);
  if (!against_base.ok() || against_base->href() != href) {
    std::fprintf(stderr, "href %s changes against a base\n", href.c_str());
    std::abort();
  }
  const bool hostless = url.host_kind == kl::HostKind::none || url.host_kind == kl::HostKind::empty;
  if (hostless != url.host.empty() || (url.is_special() && url.scheme != "file" && hostless)) {
    std::fprintf(stderr, "href %s has a host that does not fit its kind\n", href.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kl::Url base = [] {
    auto url = kl::parse_url("https://user:pw@broker.example:8443/terminal/app/index.html?q#f");
    if (!url.ok()) std::abort();
    return url.value();
  }();
  static const kl::Url file_base = [] {
    auto url = kl::parse_url("file:///C:/dir/file");
    if (!url.ok()) std::abort();
    return url.value();
  }();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = kl::parse_url(input); url.ok()) check_idempotent(*url, base);
  if (auto url = kl::parse_url(input, &base); url.ok()) check_idempotent(*url, file_base);
  if (auto url = kl::parse_url(input, &file_base); url.ok()) check_idempotent(*url, base);
  return 0;
}
