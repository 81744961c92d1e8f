#include "shell/downloads.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

AccessState trusting(std::vector<const char*> origins) {
  std::vector<AccessPoint> points;
  for (const char* origin : origins) points.push_back({origin, parse_url(origin).value(), {}});
  return AccessState(points.front().url, std::nullopt, std::nullopt, points);
}

TEST(Downloads, NamesAreCleanedLikeExportNames) {
  const struct {
    const char* suggested;
    const char* cleaned;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {".bashrc", "bashrc"},
      {"../../.ssh/authorized_keys", "authorized_keys"},
      {"..\\..\\evil.desktop", "evil.desktop"},
      {"Statement 2024 01.pdf", "Statement202401.pdf"},
      {"a\nb\x7f\xc2\x85.csv", "ab.csv"},
      {"", "download"},
      {"...", "download"},
      {"/", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_download_name(c.suggested), c.cleaned) << c.suggested;

  const std::string long_name = std::string(300, 'x') + ".pdf";
  const std::string cleaned = clean_download_name(long_name);
  EXPECT_EQ(cleaned.size(), 120u);
  EXPECT_TRUE(cleaned.ends_with("x.pdf"));
}

TEST(Downloads, OnlyTheTopDocumentOfATrustedServerDownloadsFromATrustedServer) {
  const AccessState access = trusting({"https://broker.example", "http://127.0.0.1:8080"});
  const struct {
    const char* page;
    const char* address;
    bool allowed;
  } cases[] = {
      {"https://broker.example/terminal", "https://broker.example/statement.pdf", true},
      {"https://broker.example/terminal", "http://127.0.0.1:8080/x", true},
      {"https://broker.example/", "blob:https://broker.example/5b1c-11", true},
      {"https://broker.example/", "blob:https://widgets.example/5b1c-11", false},
      {"https://broker.example/", "blob:null/5b1c-11", false},
      {"https://broker.example/", "https://widgets.example/evil.desktop", false},
      {"https://broker.example/", "data:text/plain,x", false},
      {"https://broker.example/", "file:///etc/passwd", false},
      {"https://broker.example/", "about:blank", false},
      {"kestia://localhost/index.html", "https://broker.example/statement.pdf", false},
      {"https://widgets.example/", "https://broker.example/statement.pdf", false},
      {"about:blank", "https://broker.example/statement.pdf", false},
      {"", "https://broker.example/statement.pdf", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download_allowed(access, c.page, c.address), c.allowed) << c.page << " " << c.address;
}

}  // namespace
}  // namespace kl
