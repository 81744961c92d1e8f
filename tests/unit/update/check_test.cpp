#include "update/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_url.h"
#include "update/failure.h"

namespace {

using namespace kl::update;

using kl::test_support::url;

TEST(ManifestAddress, ResolvesAgainstTheServerAddress) {
  struct Case {
    const char* server;
    const char* address;
  };
  const Case cases[] = {
      {"https://broker.example", "https://broker.example/desktop/latest.json"},
      {"https://broker.example/", "https://broker.example/desktop/latest.json"},
      {"https://broker.example/a/", "https://broker.example/a/desktop/latest.json"},
      {"https://broker.example/a", "https://broker.example/desktop/latest.json"},
      {"https://broker.example/a/b?x=1#frag", "https://broker.example/a/desktop/latest.json"},
      {"https://broker.example:8443/t/", "https://broker.example:8443/t/desktop/latest.json"},
      {"https://user:pw@127.0.0.1:9/", "https://user:pw@127.0.0.1:9/desktop/latest.json"},
      {"https://[::1]:4443", "https://[::1]:4443/desktop/latest.json"},
  };
  for (const auto& c : cases) {
    auto address = manifest_address(url(c.server));
    ASSERT_TRUE(address.ok()) << c.server << ": " << address.error();
    EXPECT_EQ(address->href(), c.address) << c.server;
  }
}

TEST(ManifestAddress, RefusesAnythingButHttps) {
  const char* insecure[] = {"http://broker.example/", "http://127.0.0.1:8080/a/",
                            "ftp://broker.example/", "file:///srv/broker/",
                            "wss://broker.example/"};
  for (const char* server : insecure) {
    auto address = manifest_address(url(server));
    ASSERT_FALSE(address.ok()) << server;
    EXPECT_EQ(address.kind(), FailureKind::insecure_address) << server;
    EXPECT_EQ(address.error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
  }
  // An address that cannot serve as a base is the parser's failure, of another kind.
  auto opaque = manifest_address(url("mailto:desk@broker.example"));
  ASSERT_FALSE(opaque.ok());
  EXPECT_EQ(opaque.kind(), FailureKind::address);
  EXPECT_EQ(opaque.error(), "relative URL against an opaque base");
}

TEST(PackageKeys, DependOnTheSystemAndTheInstallMark) {
  struct Case {
    TargetSystem system;
    InstallKind kind;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {TargetSystem::windows_x86_64,
       InstallKind::setup_program,
       {"windows-x86_64-nsis", "windows-x86_64"}},
      {TargetSystem::windows_x86_64, InstallKind::unmarked, {"windows-x86_64"}},
      {TargetSystem::windows_x86_64, InstallKind::debian_package, {"windows-x86_64"}},
      {TargetSystem::linux_x86_64,
       InstallKind::debian_package,
       {"linux-x86_64-deb", "linux-x86_64"}},
      {TargetSystem::linux_x86_64, InstallKind::unmarked, {"linux-x86_64"}},
      {TargetSystem::linux_x86_64, InstallKind::setup_program, {"linux-x86_64"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(package_keys(c.system, c.kind), c.keys);
  }
}

Manifest manifest(const std::string& body) {
  auto read = read_manifest(body);
  EXPECT_TRUE(read.ok()) << body << ": " << (read.ok() ? "" : read.error());
  return read.ok() ? *read : Manifest{};
}

TEST(ChooseEntry, TakesTheFirstKeyPresentInOrder) {
  const std::string both = R"({"version": "1.0.0", "platforms": {
      "linux-x86_64": {"url": "https://a/plain.tar", "signature": "plain"},
      "linux-x86_64-deb": {"url": "https://a/pkg.deb", "signature": "deb"}}})";
  const std::string plain_only = R"({"version": "1.0.0", "platforms": {
      "linux-x86_64": {"url": "https://a/plain.tar", "signature": "plain"}}})";
  const std::string top_level =
      R"({"version": "1.0.0", "url": "https://a/any", "signature": "any"})";
  struct Case {
    const std::string* body;
    InstallKind kind;
    const char* signature;
  };
  const Case cases[] = {
      {&both, InstallKind::debian_package, "deb"},
      {&both, InstallKind::unmarked, "plain"},
      {&plain_only, InstallKind::debian_package, "plain"},
      {&top_level, InstallKind::debian_package, "any"},
      {&top_level, InstallKind::unmarked, "any"},
  };
  for (const auto& c : cases) {
    auto entry = choose_entry(manifest(*c.body), package_keys(TargetSystem::linux_x86_64, c.kind));
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry->signature, c.signature);
  }
}

TEST(ChooseEntry, ListsTheKeysTriedWhenNoneIsPresent) {
  const Manifest other_system = manifest(R"({"version": "1.0.0", "platforms": {
      "darwin-aarch64": {"url": "https://a/x", "signature": "s"}}})");
  struct Case {
    TargetSystem system;
    InstallKind kind;
    const char* text;
  };
  const Case cases[] = {
      {TargetSystem::windows_x86_64, InstallKind::setup_program,
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
       "found in the response `platforms` object"},
      {TargetSystem::windows_x86_64, InstallKind::unmarked,
       "None of the fallback platforms `[\"windows-x86_64\"]` were found in the response "
       "`platforms` object"},
      {TargetSystem::linux_x86_64, InstallKind::debian_package,
       "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in "
       "the response `platforms` object"},
  };
  for (const auto& c : cases) {
    auto entry = choose_entry(other_system, package_keys(c.system, c.kind));
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.kind(), FailureKind::platforms_not_found);
    EXPECT_EQ(entry.error(), c.text);
  }
}

kl::Result<HttpResponse> reply(int status, std::string body = {}) {
  return HttpResponse{status, {}, {{"Content-Type", "application/json"}}, std::move(body)};
}

CheckContext context(InstallKind kind = InstallKind::setup_program) {
  return CheckContext{*parse_version("0.1.20"), package_keys(TargetSystem::windows_x86_64, kind),
                      url("https://broker.example/a/")};
}

TEST(EvaluateReply, MapsStatusesAndBodiesToOutcomes) {
  const std::string newer = R"({"version": "v0.1.21", "notes": "n",
      "pub_date": "2026-03-05T10:00:00Z",
      "platforms": {"windows-x86_64": {"url": "https://a/setup.exe", "signature": "sig"}}})";
  const std::string equal = R"({"version": "0.1.20", "notes": "other notes",
      "pub_date": "2030-01-01T00:00:00Z", "url": "https://a/setup.exe", "signature": "sig"})";
  const std::string older_elsewhere = R"({"version": "0.0.1", "platforms": {
      "linux-x86_64": {"url": "https://a/x", "signature": "s"}}})";
  struct Case {
    kl::Result<HttpResponse> reply;
    bool ok;
    bool update;
    FailureKind kind;
    const char* text;  // the failure's text, or a part of it for the JSON reader's
  };
  const Case cases[] = {
      {reply(204, "not read at all <html>"), true, false, {}, ""},
      {reply(200, newer), true, true, {}, ""},
      {reply(201, newer), true, true, {}, ""},
      {reply(200, equal), true, false, {}, ""},
      {reply(404), false, false, FailureKind::release_not_found,
       "Could not fetch a valid release JSON from the remote"},
      {reply(500, newer), false, false, FailureKind::release_not_found,
       "Could not fetch a valid release JSON from the remote"},
      {reply(302, newer), false, false, FailureKind::release_not_found,
       "Could not fetch a valid release JSON from the remote"},
      {reply(199, newer), false, false, FailureKind::release_not_found,
       "Could not fetch a valid release JSON from the remote"},
      {reply(300, newer), false, false, FailureKind::release_not_found,
       "Could not fetch a valid release JSON from the remote"},
      {reply(200, "<html><body>hello</body></html>"), false, false, FailureKind::http_client,
       "parse error at line 1, column 1"},
      {reply(200, "{}"), false, false, FailureKind::manifest_shape, "missing field `version`"},
      {reply(200, older_elsewhere), false, false, FailureKind::platforms_not_found,
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
       "found in the response `platforms` object"},
      {kl::fail("Connection refused"), false, false, FailureKind::http_client,
       "Connection refused"},
  };
  for (const auto& c : cases) {
    auto outcome = evaluate_manifest_reply(c.reply, context());
    ASSERT_EQ(outcome.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(outcome->has_value(), c.update);
    } else {
      EXPECT_EQ(outcome.kind(), c.kind) << outcome.error();
      EXPECT_NE(outcome.error().find(c.text), std::string::npos) << outcome.error();
    }
  }
}

TEST(EvaluateReply, AnUpdateCarriesTheEntryForThisCopy) {
  const std::string body = R"({"version": "v0.1.21+b.3", "notes": "  fixes  ",
      "pub_date": "2026-03-05T23:30:00-05:00",
      "platforms": {"windows-x86_64": {"url": "https://a/plain.exe", "signature": "plain"},
                    "windows-x86_64-nsis": {"url": "https://a/setup.exe", "signature": "nsis"}}})";
  auto outcome = evaluate_manifest_reply(reply(200, body), context());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  const Update& update = **outcome;
  EXPECT_EQ(update.current_version, "0.1.20");
  EXPECT_EQ(update.version, "0.1.21+b.3");
  ASSERT_TRUE(update.date);
  EXPECT_EQ(update.date->day, 5);
  EXPECT_EQ(update.notes, "  fixes  ");
  EXPECT_EQ(update.download_url.href(), "https://a/setup.exe");
  EXPECT_EQ(update.signature, "nsis");
  EXPECT_EQ(update.server.href(), "https://broker.example/a/");

  auto unmarked = evaluate_manifest_reply(reply(200, body), context(InstallKind::unmarked));
  ASSERT_TRUE(unmarked.ok() && unmarked->has_value());
  EXPECT_EQ((*unmarked)->signature, "plain");
}

TEST(DownloadAddress, OnlyHttpsOnTheOriginOfATrustedServer) {
  const std::vector<kl::Url> trusted = {url("https://broker.example/a/"),
                                        url("https://fra.example:8443/")};
  const std::string https = "the download address must use https: ";
  const std::string elsewhere = "the download address is on none of the broker's servers: ";
  struct Case {
    const char* address;
    std::vector<kl::Url> trusted;
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {"https://broker.example/desktop/setup.exe", trusted, ""},
      {"https://BROKER.example:443/other/path?q=1", trusted, ""},
      // The manifest's own server is enough, whatever the list holds at this moment.
      {"https://broker.example/setup.exe", {}, ""},
      {"https://fra.example:8443/setup.exe", trusted, ""},
      {"https://fra.example/setup.exe", trusted, elsewhere + "https://fra.example/setup.exe"},
      {"https://fra.example:8443/setup.exe", {}, elsewhere + "https://fra.example:8443/setup.exe"},
      {"http://broker.example/setup.exe", trusted, https + "http://broker.example/setup.exe"},
      {"ftp://broker.example/setup.exe", trusted, https + "ftp://broker.example/setup.exe"},
      {"https://cdn.broker.example/setup.exe", trusted,
       elsewhere + "https://cdn.broker.example/setup.exe"},
      {"https://broker.example.evil.example/setup.exe", trusted,
       elsewhere + "https://broker.example.evil.example/setup.exe"},
      {"https://broker.example:8443/setup.exe", trusted,
       elsewhere + "https://broker.example:8443/setup.exe"},
      // A user name and password are not shown.
      {"https://user:secret@evil.example/setup.exe", trusted,
       elsewhere + "https://evil.example/setup.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Update update;
    update.download_url = url(c.address);
    update.server = url("https://broker.example/a/");
    const auto judged = judge_download_address(update, c.trusted);
    if (c.text.empty()) {
      EXPECT_TRUE(judged.ok()) << judged.error();
      continue;
    }
    ASSERT_FALSE(judged.ok());
    EXPECT_EQ(judged.kind(), FailureKind::download_address);
    EXPECT_EQ(judged.error(), c.text);
  }
  EXPECT_EQ(std::string(install_sentence(FailureKind::download_address)),
            "The update is not offered over https from your broker's own server, so it was not "
            "downloaded.");
}

TEST(DownloadStatus, NamesTheStatusAndItsReason) {
  struct Case {
    int status;
    const char* reason;
    const char* text;  // empty: accepted
  };
  const Case cases[] = {
      {200, "", ""},
      {206, "", ""},
      {299, "", ""},
      {404, "", "`Download request failed with status: 404 Not Found`"},
      {404, "Missing", "`Download request failed with status: 404 Not Found`"},
      {500, "", "`Download request failed with status: 500 Internal Server Error`"},
      {302, "", "`Download request failed with status: 302 Found`"},
      {199, "", "`Download request failed with status: 199`"},
      {599, "Custom Trouble", "`Download request failed with status: 599 Custom Trouble`"},
  };
  for (const auto& c : cases) {
    auto judged = judge_download_status(c.status, c.reason);
    if (*c.text == '\0') {
      EXPECT_TRUE(judged.ok()) << c.status;
    } else {
      ASSERT_FALSE(judged.ok()) << c.status;
      EXPECT_EQ(judged.kind(), FailureKind::network);
      EXPECT_EQ(judged.error(), c.text);
    }
  }
}

TEST(Sentences, FollowTheFailureKind) {
  struct Case {
    FailureKind kind;
    const char* check;
    const char* install;
  };
  const char* no_update = "Your broker's server has published no update for this application.";
  const char* unreachable =
      "Your broker's server could not be reached. Check that you are online, then try again.";
  const char* not_asked = "Your broker's server could not be asked.";
  const char* unsigned_download =
      "The download is not signed by your broker, so it was not installed.";
  const char* unfinished =
      "The download could not be finished. Check that you are online, then try again.";
  const char* not_started = "The installer could not be started on this computer.";
  const char* not_installed = "The update could not be installed.";
  const Case cases[] = {
      {FailureKind::manifest_shape, no_update, not_installed},
      {FailureKind::release_not_found, no_update, not_installed},
      {FailureKind::platforms_not_found, no_update, not_installed},
      {FailureKind::http_client, unreachable, unfinished},
      {FailureKind::network, unreachable, unfinished},
      {FailureKind::http_protocol, unreachable, unfinished},
      {FailureKind::insecure_address, "Updates are taken only over https, and this server is not.",
       not_installed},
      {FailureKind::address, not_asked, not_installed},
      {FailureKind::signature, not_asked, unsigned_download},
      {FailureKind::signature_encoding, not_asked, unsigned_download},
      {FailureKind::signature_text, not_asked, unsigned_download},
      {FailureKind::io, not_asked, not_started},
      {FailureKind::temporary_folder, not_asked, not_started},
      {FailureKind::platform, not_asked, not_started},
      {FailureKind::installer_format, not_asked, not_installed},
      {FailureKind::no_installer_in_archive, not_asked, not_installed},
      {FailureKind::archive, not_asked, not_installed},
      {FailureKind::extract_path, not_asked, not_installed},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(check_sentence(c.kind), c.check);
    EXPECT_STREQ(install_sentence(c.kind), c.install);
  }
  EXPECT_EQ(check_failure_text({FailureKind::release_not_found,
                                "Could not fetch a valid release JSON from the remote"}),
            std::string(no_update) + "\n\nCould not fetch a valid release JSON from the remote");
  EXPECT_EQ(install_failure_text({FailureKind::installer_format, "invalid updater binary format"}),
            "The update could not be installed.\n\ninvalid updater binary format");
}

}  // namespace
