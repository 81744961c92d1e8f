#include "shell/page_scripts.h"
#include "test_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using kl::test_support::url;

const std::string common_tail =
    "]; window.__DESKTOP__ = true; window.__DESKTOP_VERSION__ = \"0.1.20\"; "
    "window.__DESKTOP_UPDATES__ = true; window.__DESKTOP_NOTICES__ = true;";

TEST(PageGlobals, OpenedOnTheSecondOfTwoTrustedServers) {
  const kl::Url configured = url("https://broker.example/");
  const kl::Url second = url("HTTPS://Second.Example:8443/terminal?x=1");
  EXPECT_EQ(
      kl::page_globals_script(second, {configured, second}, "0.1.20", std::nullopt, std::nullopt),
      "window.__SERVER__ = \"https://second.example:8443/terminal?x=1\"; "
      "window.__SERVERS__ = [\"https://broker.example/\", "
      "\"https://second.example:8443/terminal?x=1\"" +
          common_tail);
}

TEST(PageGlobals, DeviceAndMacAreLeftOutWhenAbsent) {
  const kl::Url server = url("https://broker.example");
  const std::string head =
      "window.__SERVER__ = \"https://broker.example/\"; window.__SERVERS__ = [";
  struct Case {
    std::optional<std::string> device;
    std::optional<std::string> mac;
    std::string tail;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"3f2a-91", std::nullopt, " window.__DEVICE__ = \"3f2a-91\";"},
      {std::nullopt, "00-1A-2B-3C-4D-5E", " window.__MAC__ = \"00-1A-2B-3C-4D-5E\";"},
      {"3f2a-91", "00-1A-2B-3C-4D-5E",
       " window.__DEVICE__ = \"3f2a-91\"; window.__MAC__ = \"00-1A-2B-3C-4D-5E\";"},
      // Known but empty is still known: the assignment is there.
      {"", std::nullopt, " window.__DEVICE__ = \"\";"},
  };
  for (const auto& c : cases) {
    const std::string script = kl::page_globals_script(server, {}, "0.1.20", c.device, c.mac);
    EXPECT_EQ(script, head + common_tail + c.tail);
  }
  // With neither, the script ends right after the notices flag.
  EXPECT_TRUE(kl::page_globals_script(server, {server}, "0.1.20", std::nullopt, std::nullopt)
                  .ends_with("window.__DESKTOP_NOTICES__ = true;"));
}

TEST(PageGlobals, EscapesOnlyWhatCanEndTheStringOrTheScript) {
  // An opaque path keeps quote, backslash and "<" as they stand in the serialisation.
  const kl::Url odd = url("x:a\"b\\c</script>");
  ASSERT_EQ(odd.href(), "x:a\"b\\c</script>");
  const std::string script = kl::page_globals_script(
      odd, {odd}, "0.1.20\"<", std::string("line\nfeed\rreturn\xE2\x80\xA8sep\xE2\x80\xA9par"),
      std::string("tab\t'single'>&\xC3\xA9"));
  EXPECT_EQ(script,
            "window.__SERVER__ = \"x:a\\\"b\\\\c\\u003C/script>\"; "
            "window.__SERVERS__ = [\"x:a\\\"b\\\\c\\u003C/script>\"]; "
            "window.__DESKTOP__ = true; window.__DESKTOP_VERSION__ = \"0.1.20\\\"\\u003C\"; "
            "window.__DESKTOP_UPDATES__ = true; window.__DESKTOP_NOTICES__ = true; "
            "window.__DEVICE__ = \"line\\nfeed\\rreturn\xE2\x80\xA8sep\xE2\x80\xA9par\"; "
            "window.__MAC__ = \"tab\t'single'>&\xC3\xA9\";");
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_EQ(script.find('<'), std::string::npos);
}

TEST(ConditioningScript, IsTheCompiledInSourceFile) {
  const std::string_view script = kl::conditioning_script();
  // The embedded bytes are the file's bytes; the page tests run that file in a browser.
  FILE* file = std::fopen(KL_SOURCE_DIR "/src/scripts/conditioning.js", "rb");
  ASSERT_NE(file, nullptr);
  std::string on_disk;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) on_disk.append(buffer, n);
  std::fclose(file);
  EXPECT_FALSE(script.empty());
  EXPECT_EQ(script, on_disk);
}

}  // namespace
