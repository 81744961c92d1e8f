// The URL API beyond the conformance data: the failure texts people see, the parts other code
// reads (host kind, port to connect to), same_origin, and the 4 GiB limit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "core/url.h"
#include "core/url_internal.h"
#include "reserved_memory.h"

namespace {

kl::Url parsed(const std::string& text) {
  auto url = kl::parse_url(text);
  EXPECT_TRUE(url.ok()) << text << ": " << (url.ok() ? "" : url.error());
  return url.ok() ? url.value() : kl::Url{};
}

TEST(Url, PunycodeDecodes) {
  // RFC 3492's decoder: the label's part after "xn--".
  const struct {
    const char* input;
    std::optional<std::u32string> decoded;
  } cases[] = {
      {"bcher-kva", U"b\u00FCcher"},
      {"ls8h", U"\U0001F4A9"},
      {"zca", U"\u00DF"},
      {"a", U"\u0080"},  // decodes; the IDNA step then refuses the control character
      {"", U""},
      {"abc-", U"abc"},  // ASCII alone: the host parser refuses it, the decoder does not
      {"-> $1.00 <--", U"-> $1.00 <-"},
      {"ihqwcrb4cv8a8dqg056pqjye", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587"},
      {"ls8h=", std::nullopt},           // outside the alphabet
      {"99999999999999", std::nullopt},  // overflow
      {"n3h", U"\u2603"},
      {"bcher-kv", std::nullopt},  // ends inside a number
      {"ib9b", std::nullopt},      // U+D800, a surrogate
      {"en32g", std::nullopt},     // past U+10FFFF
  };
  for (const auto& c : cases) {
    const auto decoded = kl::url_detail::punycode_decode(c.input);
    if (!c.decoded) {
      EXPECT_FALSE(decoded.ok()) << c.input;
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << c.input << ": " << decoded.error();
    EXPECT_EQ(*decoded, *c.decoded) << c.input;
  }
}

TEST(Url, FailureTexts) {
  const struct {
    const char* input;
    const char* reason;
  } cases[] = {
      {"example.com", "relative URL without a base"},
      {"/path/only", "relative URL without a base"},
      {"\xEF\xBB\xBFhttps://example.com/", "relative URL without a base"},
      {"https://", "empty host"},
      {"http://user@/x", "empty host"},
      {"wss://:443/", "empty host"},
      {"https://\xE2\x80\x8D.example/", "invalid international domain name"},
      {"https://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"https://%C2%AD/", "invalid international domain name"},
      // An "xn--" label is checked although it is ASCII: its Punycode must decode, and what it
      // decodes to must be a valid label.
      {"https://xn--a.example/", "invalid international domain name"},
      {"https://XN--A.example/", "invalid international domain name"},
      {"https://www.xn--.example/", "invalid international domain name"},
      {"https://xn--ls8h=.example/", "invalid international domain name"},
      {"https://xn--1ug.example/", "invalid international domain name"},   // a lone joiner
      {"https://xn--zn7c.example/", "invalid international domain name"},  // U+FFFD
      {"https://example.com:65536/", "invalid port number"},
      {"https://example.com:8o/", "invalid port number"},
      {"https://example.com:99999999999999999999/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://exa%25mple.com/", "invalid domain character"},
      {"https://a<b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"x", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto url = kl::parse_url(c.input);
    ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.reason) << c.input;
  }
}

TEST(Url, RelativeAgainstOpaqueBaseFails) {
  const kl::Url base = parsed("mailto:someone@example.com");
  auto url = kl::parse_url("other", &base);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(), "relative URL against an opaque base");
  auto fragment = kl::parse_url("#top", &base);
  ASSERT_TRUE(fragment.ok());
  EXPECT_EQ(fragment->href(), "mailto:someone@example.com#top");
}

TEST(Url, HostKindsAndPorts) {
  const struct {
    const char* input;
    kl::HostKind kind;
    const char* host;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
  } cases[] = {
      {"HTTPS://Example.COM:443", kl::HostKind::domain, "example.com", std::nullopt, 443},
      {"http://example.com:8080/a", kl::HostKind::domain, "example.com", 8080, 8080},
      {"ws://h/", kl::HostKind::domain, "h", std::nullopt, 80},
      {"wss://h:80/", kl::HostKind::domain, "h", 80, 80},
      {"ftp://h/", kl::HostKind::domain, "h", std::nullopt, 21},
      {"http://127.1:80/", kl::HostKind::ipv4, "127.0.0.1", std::nullopt, 80},
      {"http://[0:0::1]:9/", kl::HostKind::ipv6, "[::1]", 9, 9},
      {"foo://h:7/", kl::HostKind::opaque, "h", 7, 7},
      {"foo:///p", kl::HostKind::empty, "", std::nullopt, std::nullopt},
      {"file:///etc", kl::HostKind::empty, "", std::nullopt, std::nullopt},
      {"localhost:3000", kl::HostKind::none, "", std::nullopt, std::nullopt},
      {"https://b\xC3\xBC"
       "cher.de/",
       kl::HostKind::domain, "xn--bcher-kva.de", std::nullopt, 443},
      {"https://XN--Bcher-KVA.de/", kl::HostKind::domain, "xn--bcher-kva.de", std::nullopt, 443},
  };
  for (const auto& c : cases) {
    const kl::Url url = parsed(c.input);
    EXPECT_EQ(url.host_kind, c.kind) << c.input;
    EXPECT_EQ(url.host, c.host) << c.input;
    EXPECT_EQ(url.port, c.port) << c.input;
    EXPECT_EQ(url.port_or_default(), c.port_or_default) << c.input;
  }
}

TEST(Url, ServerAddressSerialisations) {
  EXPECT_EQ(parsed("HTTPS://EXAMPLE.COM:443").href(), "https://example.com/");
  EXPECT_EQ(parsed("https://example.com").href(), "https://example.com/");
  EXPECT_EQ(parsed("  https://example.com/terminal/app?x=1#y \n").href(),
            "https://example.com/terminal/app?x=1#y");
  EXPECT_EQ(parsed("localhost:3000").href(), "localhost:3000");
  EXPECT_EQ(parsed("localhost:3000").scheme, "localhost");
  EXPECT_EQ(parsed("https://example.com:8443/x").origin(), "https://example.com:8443");
  EXPECT_EQ(parsed("localhost:3000").origin(), "null");
}

TEST(Url, ResolvesAgainstABase) {
  const kl::Url base = parsed("https://broker.example/terminal/index.html?x");
  const struct {
    const char* reference;
    const char* href;
  } cases[] = {
      {"desktop/latest.json", "https://broker.example/terminal/desktop/latest.json"},
      {"/desktop/latest.json", "https://broker.example/desktop/latest.json"},
      {"../up", "https://broker.example/up"},
      {"//other.example/a", "https://other.example/a"},
      {"?y", "https://broker.example/terminal/index.html?y"},
      {"", "https://broker.example/terminal/index.html?x"},
      {"http://elsewhere/", "http://elsewhere/"},
  };
  for (const auto& c : cases) {
    auto url = kl::parse_url(c.reference, &base);
    ASSERT_TRUE(url.ok()) << c.reference;
    EXPECT_EQ(url->href(), c.href) << c.reference;
  }
}

TEST(Url, InvalidUtf8BecomesReplacementCharacters) {
  // Lone bytes and a truncated sequence each become one U+FFFD, percent-encoded in the path.
  EXPECT_EQ(parsed("https://h/\xFF\xE2\x82").href(), "https://h/%EF%BF%BD%EF%BF%BD");
  auto host = kl::parse_url("https://h\xFF/");
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error(), "invalid international domain name");
}

TEST(Url, SameOrigin) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://example.com", "https://example.com:443/other?q#f", true},
      {"http://example.com:80/", "http://example.com/", true},
      {"ws://example.com/", "ws://example.com:80/", true},
      {"wss://example.com:443/", "wss://example.com/", true},
      {"ftp://example.com:21/", "ftp://example.com/", true},
      {"https://example.com/", "https://example.com:8443/", false},
      {"https://example.com/", "http://example.com/", false},
      {"http://example.com/", "ws://example.com/", false},
      {"https://example.com/", "https://www.example.com/", false},
      {"https://EXAMPLE.com/", "https://example.com./", false},
      {"https://127.0.0.1/", "https://127.1/", true},
      {"http://[::1]:8080/", "http://[0::1]:8080/", true},
      {"localhost:3000", "localhost:4000", true},
      {"localhost:3000", "other:3000", false},
      {"foo:/a", "foo:/b?c", true},
      {"foo:/a", "foo:///b", true},
      {"foo://h/", "foo://h:1/", false},
      {"foo://h:1/", "foo://h:1/x", true},
      {"foo://h/", "foo://h/x", true},
      {"foo://h/", "foo://g/", false},
      {"file:///a", "file:///b", true},
      {"file://host/a", "file:///a", false},
      {"https://user:pw@example.com/", "https://example.com/", true},
  };
  for (const auto& c : cases) {
    const kl::Url a = parsed(c.a);
    const kl::Url b = parsed(c.b);
    EXPECT_EQ(kl::same_origin(a, b), c.same) << c.a << " and " << c.b;
    EXPECT_EQ(kl::same_origin(b, a), c.same) << c.b << " and " << c.a;
  }
}

TEST(Url, RefusesInputBeyondFourGiB) {
  // Reserved, never touched: the length alone decides.
  const kl::test::ReservedMemory memory((std::size_t{1} << 32) + 1);
  ASSERT_NE(memory.data(), nullptr);
  auto url = kl::parse_url(std::string_view(memory.data(), memory.size()));
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(), "URLs more than 4 GB are not supported");
}

TEST(LoggableAddress, CutsUserNameAndPassword) {
  const auto href = [](const char* text) {
    const auto url = kl::parse_url(text);
    return url ? kl::loggable_href(*url) : "fails";
  };
  EXPECT_EQ(href("http://trader:Secret@host/"), "http://host/");
  EXPECT_EQ(href("https://trader@host:8443/a?b#c"), "https://host:8443/a?b#c");
  EXPECT_EQ(href("foo://u:p@h/x"), "foo://h/x");
  EXPECT_EQ(href("mailto:trader@host"), "mailto:trader@host");  // a path, not user info

  const std::pair<const char*, const char*> texts[] = {
      {"http://trader:Secret@host:99999/", "http://host:99999/"},
      {"https:\\\\u:p@h@ost:x/p@q", "https:\\\\ost:x/p@q"},
      {"http:u:p@host:0x/", "http:host:0x/"},
      {"http://host/a@b", "http://host/a@b"},
      {"http://host?u@x", "http://host?u@x"},
      {"broker.example", "broker.example"},
      {"1http://u:p@h/", "1http://u:p@h/"},
      {"", ""},
  };
  for (const auto& [text, shown] : texts) EXPECT_EQ(kl::without_user_info(text), shown) << text;
}

TEST(LoggableAddress, ATextCarriesNoPasswordAndStaysShort) {
  EXPECT_EQ(kl::loggable_address("https://trader:Secret@broker.example/a"),
            "https://broker.example/a");
  EXPECT_EQ(kl::loggable_address("data:text/plain," + std::string(1000, 'x')).size(), 203u);
  EXPECT_EQ(kl::loggable_address("not an address"), "not an address");
  // Without a user name and password it stays as given.
  EXPECT_EQ(kl::loggable_address("https://BROKER.example:443/a"), "https://BROKER.example:443/a");
}

TEST(UrlComponent, EncodesAsEncodeUriComponentAndDecodesStrictly) {
  std::string ascii;
  for (char c = ' '; c <= '~'; ++c) ascii += c;
  // What encodeURIComponent leaves as it is: letters, digits and - _ . ! ~ * ' ( ).
  EXPECT_EQ(kl::percent_encode_component(ascii),
            "%20!%22%23%24%25%26'()*%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40"
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~");
  EXPECT_EQ(kl::percent_encode_component("caf\xc3\xa9\n"), "caf%C3%A9%0A");
  EXPECT_EQ(kl::percent_decode_component(kl::percent_encode_component(ascii)), ascii);
  EXPECT_EQ(kl::percent_decode_component("%41%2f%2F+"), "A//+");
  for (const char* broken : {"%", "%4", "%zz", "a%g1"})
    EXPECT_EQ(kl::percent_decode_component(broken), std::nullopt) << broken;
}

// Sockets and the system's network calls take an IPv6 address without its brackets.
TEST(UrlConnectHost, AnIpv6AddressLosesItsBracketsAndNothingElseChanges) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://[::1]:8443/", "::1"},
      {"http://[2001:db8::1]/", "2001:db8::1"},
      {"https://127.0.0.1/", "127.0.0.1"},
      {"https://broker.example/", "broker.example"},
      {"file:///tmp/x", ""},
  };
  for (const auto& [text, host] : cases) {
    auto url = kl::parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url.value().connect_host(), host) << text;
  }
}

}  // namespace
