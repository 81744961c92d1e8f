#include "shell/downloads.h"

#include <gtest/gtest.h>

#include "../../fake/fake_services.h"
#include "core/log.h"
#include "services/exports_support.h"

namespace kl {
namespace {

std::vector<AccessPoint> points_of(const std::vector<const char*>& origins) {
  std::vector<AccessPoint> points;
  for (const char* origin : origins) points.push_back({origin, parse_url(origin).value(), {}});
  return points;
}

AccessState trusting(std::vector<const char*> origins) {
  const auto points = points_of(origins);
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

// A download that is admitted and placed: refused for a name Windows keeps for a device, and told
// to the trader in a notice when it fails.
class Keeper : public ::testing::Test {
 protected:
  Keeper() {
    folders.dl = tmp.path();
    request = {"main", "https://broker.example/", "https://broker.example/file", false};
  }
  test_support::TempDir tmp;
  test_support::FixedFolders folders;
  fake::FakeNotifier notifier;
  DownloadKeeper keeper{
      std::make_shared<AccessState>(parse_url("https://broker.example").value(), std::nullopt,
                                    std::nullopt, points_of({"https://broker.example"})),
      folders, notifier};
  DownloadRequest request;
  LogCapture log;
};

TEST_F(Keeper, ANameWindowsKeepsForADeviceIsRefused) {
  for (const char* name : {"CON", "nul.tar.gz", "Com1.txt", "LPT9.csv", "aux."}) {
    SCOPED_TRACE(name);
    const auto plan = keeper.destination(request, name);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), clean_download_name(name) + " is a name Windows keeps for a device");
  }
  EXPECT_EQ(log.lines().size(), 5u);
  EXPECT_EQ(log.lines().front(),
            "a download was refused: https://broker.example/file: CON is a name Windows keeps "
            "for a device");
  for (const char* name : {"CONSOLE.txt", "com10.txt", "lpt0.txt", "x.con", "nul-report.csv"})
    EXPECT_TRUE(keeper.destination(request, name).ok()) << name;
  EXPECT_TRUE(notifier.shown.empty());
}

TEST_F(Keeper, AFailedDownloadIsToldToTheTrader) {
  auto plan = keeper.destination(request, "statement.pdf");
  ASSERT_TRUE(plan.ok()) << plan.error();
  test_support::write_file(plan->temporary, "part of it");
  keeper.finished(*plan, fail("No space left on device"));
  EXPECT_FALSE(std::filesystem::exists(plan->temporary));
  EXPECT_EQ(notifier.shown,
            (std::vector<std::pair<std::string, std::string>>{
                {"Download failed", "statement.pdf was not saved: No space left on device"}}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"could not download statement.pdf: No space left on device"});

  // Saved: the notice names the file.
  plan = keeper.destination(request, "statement.pdf");
  ASSERT_TRUE(plan.ok()) << plan.error();
  test_support::write_file(plan->temporary, "all of it");
  keeper.finished(*plan, {});
  EXPECT_EQ(notifier.shown.back(),
            (std::pair<std::string, std::string>{"Download saved",
                                                 "statement.pdf is in your Downloads folder"}));
  EXPECT_EQ(test_support::read_file(tmp.path() / "statement.pdf"), "all of it");
}

}  // namespace
}  // namespace kl
