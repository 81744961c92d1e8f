#include "platform/linux/content_rules_gtk.h"
#include "test_url.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace kl::gtk {
namespace {

using kl::test_support::url;

TEST(ContentRules, OriginFiltersAreEscapedAndMatchOnlyTheirOrigin) {
  struct Case {
    const char* address;
    const char* filter;
    std::vector<const char*> matches, misses;
  } cases[] = {
      {"http://127.0.0.1:8080/terminal?x",
       R"(^http://([^/@]*@)?127\.0\.0\.1:8080/)",
       {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/a/b", "http://trader@127.0.0.1:8080/",
        "http://trader:Secret@127.0.0.1:8080/x", "http://a%40b:c%2Fd@127.0.0.1:8080/"},
       // An unescaped dot would let 127x0... through; a missing slash would let :80801 through.
       // The listed origin written as a user name and password of another host is another origin.
       {"http://127x0.0.1:8080/", "http://127.0.0.1:80801/", "https://127.0.0.1:8080/",
        "http://evil.example/?http://127.0.0.1:8080/", "http://127.0.0.1:8080@evil.example/",
        "http://trader:pw@evil.example/127.0.0.1:8080/", "http://evil.example/@127.0.0.1:8080/"}},
      // The default port is left out, as the engine writes the address.
      {"https://Broker.Example:443/",
       R"(^https://([^/@]*@)?broker\.example/)",
       {"https://broker.example/orders", "https://me:pw@broker.example/"},
       {"https://broker.example.evil.example/", "https://broker.example:8443/",
        "https://broker.example@evil.example/"}},
      {"http://[::1]:9000/",
       R"(^http://([^/@]*@)?\[::1\]:9000/)",
       {"http://[::1]:9000/x"},
       {"http://:9000/"}},
      {"kestia://localhost/index.html",
       R"(^kestia://([^/@]*@)?localhost/)",
       {"kestia://localhost/index.html"},
       {"kestia://localhost.evil/"}},
  };
  for (const auto& c : cases) {
    const std::string filter = origin_url_filter(url(c.address));
    EXPECT_EQ(filter, c.filter) << c.address;
    // The filters use only what ECMAScript regular expressions read the same way.
    const std::regex pattern(filter, std::regex::ECMAScript | std::regex::icase);
    for (const char* m : c.matches)
      EXPECT_TRUE(std::regex_search(m, pattern)) << filter << " " << m;
    for (const char* m : c.misses)
      EXPECT_FALSE(std::regex_search(m, pattern)) << filter << " " << m;
  }
  EXPECT_EQ(escape_url_filter(R"(a.b*c+d?e(f)g[h]i{j}k|l^m$n\o)"),
            R"(a\.b\*c\+d\?e\(f\)g\[h\]i\{j\}k\|l\^m\$n\\o)");
}

TEST(ContentRules, TheListBlocksTopDocumentsThenLetsEachOriginThrough) {
  const auto rules = nlohmann::json::parse(
      top_document_rule_list({url("http://127.0.0.1:8080/"), url("mailto:desk@broker.example"),
                              url("kestia://localhost/")}));
  ASSERT_EQ(rules.size(), 3u);  // the address without a host cannot be listed
  const nlohmann::json top_documents = {{"resource-type", {"document"}},
                                        {"load-context", {"top-frame"}}};
  auto trigger_without_filter = [](nlohmann::json trigger) {
    trigger.erase("url-filter");
    return trigger;
  };
  EXPECT_EQ(rules[0]["trigger"]["url-filter"], ".*");
  EXPECT_EQ(rules[0]["action"], nlohmann::json({{"type", "block"}}));
  EXPECT_EQ(rules[1]["trigger"]["url-filter"], origin_url_filter(url("http://127.0.0.1:8080/")));
  EXPECT_EQ(rules[2]["trigger"]["url-filter"], origin_url_filter(url("kestia://localhost/")));
  for (const auto& rule : rules) {
    EXPECT_EQ(trigger_without_filter(rule["trigger"]), top_documents);
    if (&rule != &rules[0]) {
      EXPECT_EQ(rule["action"], nlohmann::json({{"type", "ignore-previous-rules"}}));
    }
  }
  // With no origin at all every top document is blocked.
  EXPECT_EQ(nlohmann::json::parse(top_document_rule_list({})).size(), 1u);
}

}  // namespace
}  // namespace kl::gtk
