// The self-updater against real web servers on 127.0.0.1: https with a test certificate
// authority that the system's bundle holds in this test's own mount namespace (run under
// tests/support/with-test-ca.sh), the system's HTTP client (libcurl, or WinHTTP under Wine), real
// minisign keys and signatures, real Debian packages and zip archives (made on the host:
// host_command.h), and the temporary folder on disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <winsock2.h>  // before windows.h (host_command.h speaks to its server)
// After winsock2.h:
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "host_command.h"
#include "server/minisign_tool.h"
#include "test_url.h"
#include "update/https_server.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace kl;
using namespace kl::update;
using nlohmann::json;
using test_support::TestWebServer;
using test_support::Transport;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

using kl::test_support::url;

// The variable that names the temporary folder: TMPDIR, or TMP for GetTempPathW on Windows.
#ifdef _WIN32
std::optional<std::string> temp_variable() {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(L"TMP", value, 32768);
  if (length == 0 || length >= 32768) return std::nullopt;
  return fs::path(std::wstring(value, length)).string();
}
void set_temp_variable(const std::optional<std::string>& value) {
  SetEnvironmentVariableW(L"TMP", value ? fs::path(*value).wstring().c_str() : nullptr);
}
// A file the build put beside this test program.
fs::path beside_this_program(const wchar_t* name) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / name;
}
#else
std::optional<std::string> temp_variable() {
  const char* value = std::getenv("TMPDIR");
  return value ? std::optional<std::string>(value) : std::nullopt;
}
void set_temp_variable(const std::optional<std::string>& value) {
  if (value)
    ::setenv("TMPDIR", value->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}
#endif

// Headers the system's HTTP client adds to every request on its own: WinHTTP sends
// "Connection: Keep-Alive" and has no setting that leaves it out; libcurl adds none.
bool added_by_the_client(const std::string& name) {
#ifdef _WIN32
  return name == "Connection";
#else
  (void)name;
  return false;
#endif
}

// What the client says of a request that ran out of time, and of a certificate from an authority
// nobody trusts: libcurl's words; WinHTTP's as the Windows client puts them, where Wine's reports
// only that the secure channel failed, without the certificate's reason.
#ifdef _WIN32
const char* const kTookTooLong = "took longer than its limit";
const std::vector<std::string> kUntrusted = {"certificate",
                                             "the secure connection to the server failed"};
#else
const char* const kTookTooLong = "timed out";
const std::vector<std::string> kUntrusted = {"certificate"};
#endif

// A folder of the test's own, which is also the temporary folder the updater writes into.
class UpdaterTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // Wine loads its TLS library and reads the system's authorities with the first https request
  // of a process, which on a loaded machine takes longer than the check limit here: one
  // request, without a limit, comes first.
  static void SetUpTestSuite() {
    if (!TestWebServer::available(Transport::https)) return;
    TestWebServer first(fs::temp_directory_path());
    HttpGet request;
    request.address = first.origin() + "/";
    (void)make_http_client()->get(
        request, [](const HttpHead&) { return false; }, [](std::string_view) { return false; });
  }
#endif
  void SetUp() override {
    if (!TestWebServer::available(Transport::https))
      GTEST_SKIP() << "no https test server with the test authority: it needs a private mount "
                      "namespace (tests/support/with-test-ca.sh, as root)";
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kl-updater-" + std::to_string(random()));
    temp_ = folder_ / "tmp";
    fs::create_directories(temp_);
    saved_temp_ = temp_variable();
    set_temp_variable(temp_.string());
    server_ = std::make_unique<TestWebServer>(folder_);
  }
  void TearDown() override {
    if (folder_.empty()) return;
    server_.reset();
    set_temp_variable(saved_temp_);
    fs::remove_all(folder_);
  }

  UpdaterSettings settings(InstallKind kind = InstallKind::unmarked,
                           TargetSystem system = TargetSystem::linux_x86_64) const {
    UpdaterSettings s;
    s.product_name = "Kestia Lumetra";
    s.running = parse_version("0.1.20").value();
    s.update_key = broker_.key_text();
    s.system = system;
    s.install_kind = kind;
    s.check_limit = std::chrono::milliseconds(1500);
    s.download_stall_limit = std::chrono::seconds(2);
    s.install_pause = std::chrono::milliseconds(10);
    return s;
  }

  // The names left in the temporary folder.
  std::vector<std::string> temp_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // A real Debian package made by dpkg-deb, carrying `version`.
  std::string make_deb(const std::string& version = "0.1.21") {
    const fs::path root = folder_ / "deb-root";
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "usr/share/doc/kl-test");
    std::ofstream(root / "DEBIAN/control", std::ios::binary)
        << "Package: kl-test\nVersion: " << version
        << "\nArchitecture: all\nMaintainer: Test "
           "<test@example.invalid>\nDescription: a test package\n";
    std::ofstream(root / "usr/share/doc/kl-test/notes", std::ios::binary)
        << std::string(20000, 'n');
    const fs::path deb = folder_ / "kl-test.deb";
    const std::string command = "dpkg-deb --root-owner-group --build '" + kl_test::host_path(root) +
                                "' '" + kl_test::host_path(deb) + "' >/dev/null";
    EXPECT_EQ(kl_test::run_host_command(command), 0);
    return read_file(deb);
  }

  // A zip archive made by Python's zipfile; `entries_python` lists (name, bytes) pairs, and may
  // read the file `content` names as the bytes `content`.
  std::string make_zip(const std::string& entries_python, const std::string& content = "") {
    const fs::path content_file = folder_ / "zip-content";
    std::ofstream(content_file, std::ios::binary) << content;
    const fs::path zip = folder_ / "archive.zip";
    const std::string command =
        "python3 -c 'import zipfile, sys\n"
        "content = open(sys.argv[2], \"rb\").read()\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
        "    for name, data in " +
        entries_python + ":\n        z.writestr(name, data)' '" + kl_test::host_path(zip) + "' '" +
        kl_test::host_path(content_file) + "'";
    EXPECT_EQ(kl_test::run_host_command(command), 0);
    return read_file(zip);
  }

  // Publishes `bytes` at /pkg (with the route's other settings) and offers it as 0.1.21.
  Update offer(const std::string& bytes, const std::string& signature,
               json route = json::object()) {
    const fs::path file = folder_ / ("package-" + std::to_string(files_++));
    std::ofstream(file, std::ios::binary) << bytes;
    route["body_file"] = kl_test::host_path(file);
    server_->set_routes({{"/pkg", route}});
    return Update{"0.1.20",
                  "0.1.21",
                  std::nullopt,
                  std::nullopt,
                  url(server_->origin() + "/pkg"),
                  signature,
                  url(server_->origin())};
  }

  kl_test::MinisignTool broker_;
  kl_test::MinisignTool stranger_;
  fs::path folder_;
  fs::path temp_;
  std::optional<std::string> saved_temp_;
  std::unique_ptr<TestWebServer> server_;
  std::unique_ptr<HttpClient> http_ = make_http_client();
  std::unique_ptr<ZipReader> zip_ = make_zip_reader();
  int files_ = 0;
};

std::string manifest(const std::string& version, const std::string& platforms_key = "linux-x86_64",
                     const std::string& extra = "") {
  return R"({"version":")" + version + R"(","notes":"Fixes.",)" + extra + R"("platforms":{")" +
         platforms_key +
         R"(":{"url":"https://127.0.0.1:1/pkg","signature":"c2ln"}},"pub_date":"2026-03-05T10:00:00+01:00"})";
}

TEST_F(UpdaterTest, ManifestRepliesGiveTheOutcomeTheSentenceAndTheLogLine) {
  struct Case {
    const char* what;
    json route;
    InstallKind kind;
    // Expected: an update of this version, "current", or the failure's page text (prefix).
    std::string update_version;
    bool current;
    std::string error_prefix;
  } cases[] = {
      {"204", {{"status", 204}}, InstallKind::unmarked, "", true, ""},
      {"404",
       {{"status", 404}, {"body", "{}"}},
       InstallKind::unmarked,
       "",
       false,
       "Your broker's server has published no update for this application.\n\nCould not fetch a "
       "valid release JSON from the remote"},
      {"200 html",
       {{"body", "<!doctype html><p>maintenance</p>"},
        {"headers", {{"Content-Type", "text/html"}}}},
       InstallKind::unmarked,
       "",
       false,
       "Your broker's server could not be reached. Check that you are online, then try "
       "again.\n\n"},
      {"200 {}",
       {{"body", "{}"}},
       InstallKind::unmarked,
       "",
       false,
       "Your broker's server has published no update for this application.\n\nmissing field "
       "`version`"},
      {"equal version, other notes and date",
       {{"body", manifest("0.1.20", "linux-x86_64", R"("name2":1,)")}},
       InstallKind::unmarked,
       "",
       true,
       ""},
      {"leading v, one patch above",
       {{"body", manifest("v0.1.21")}},
       InstallKind::unmarked,
       "0.1.21",
       false,
       ""},
      {"the Debian copy takes its own entry first",
       {{"body", R"({"version":"0.1.22","platforms":{"linux-x86_64":{"url":"https://a.example/x",
         "signature":"a"},"linux-x86_64-deb":{"url":"https://a.example/deb","signature":"b"}}})"}},
       InstallKind::debian_package,
       "0.1.22",
       false,
       ""},
      {"another system only, older version",
       {{"body", manifest("0.0.1", "windows-x86_64")}},
       InstallKind::debian_package,
       "",
       false,
       "Your broker's server has published no update for this application.\n\nNone of the "
       "fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the "
       "response `platforms` object"},
      {"another system only, unmarked copy",
       {{"body", manifest("9.0.0", "windows-x86_64")}},
       InstallKind::unmarked,
       "",
       false,
       "Your broker's server has published no update for this application.\n\nNone of the "
       "fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->set_routes({{"/desktop/latest.json", c.route}});
    Updater updater(*http_, *zip_, settings(c.kind));
    LogCapture log;
    const auto outcome = updater.check(url(server_->origin()));
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(outcome.ok());
      const std::string text = check_failure_text(outcome.failure());
      EXPECT_EQ(text.substr(0, c.error_prefix.size()), c.error_prefix) << text;
      EXPECT_EQ(log.lines(), std::vector<std::string>{"update check: " + outcome.error()});
      EXPECT_FALSE(updater.offered().held_update());
    } else if (c.current) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_FALSE(outcome.value());
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"update check: this is the newest version the broker has "
                                         "published"});
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      ASSERT_TRUE(outcome.value());
      EXPECT_EQ(outcome.value()->version, c.update_version);
      EXPECT_EQ(log.lines(), std::vector<std::string>{"update check: version " + c.update_version +
                                                      " is available"});
      ASSERT_TRUE(updater.offered().held_update());
      EXPECT_EQ(updater.offered().held_update()->version, c.update_version);
    }
  }
  // The Debian copy's entry was the one taken.
  server_->set_routes(
      {{"/desktop/latest.json",
        {{"body", R"({"version":"0.1.22","platforms":{"linux-x86_64":{"url":"https://a.example/x",
         "signature":"a"},"linux-x86_64-deb":{"url":"https://a.example/deb","signature":"b"}}})"}}}});
  Updater deb_copy(*http_, *zip_, settings(InstallKind::debian_package));
  Updater other_copy(*http_, *zip_, settings(InstallKind::unmarked));
  EXPECT_EQ(deb_copy.ask(url(server_->origin())).value()->download_url.href(),
            "https://a.example/deb");
  EXPECT_EQ(other_copy.ask(url(server_->origin())).value()->download_url.href(),
            "https://a.example/x");
}

TEST_F(UpdaterTest, TheManifestRequestIsOneGetWithExactlyTheNamedHeaders) {
  server_->set_routes({{"/a/desktop/latest.json", {{"status", 204}}}});
  Updater updater(*http_, *zip_, settings());
  ASSERT_TRUE(updater.check(url(server_->origin() + "/a/?q=1#f")).ok());
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/a/desktop/latest.json");
  std::set<std::pair<std::string, std::string>> headers;
  for (const auto& header : seen[0]["headers"])
    if (!added_by_the_client(header[0]))
      headers.emplace(header[0].get<std::string>(), header[1].get<std::string>());
  const std::set<std::pair<std::string, std::string>> expected = {
      {"Host", server_->authority()},
      {"Accept", "application/json"},
      {"User-Agent", "kestia-lumetra-updater/0.1.20"}};
  EXPECT_EQ(headers, expected);
}

TEST_F(UpdaterTest, NothingIsSentToAServerThatIsNotHttps) {
  TestWebServer plain(folder_, Transport::http);
  plain.set_routes({{"/desktop/latest.json", {{"body", manifest("0.1.21")}}}});
  Updater updater(*http_, *zip_, settings());
  LogCapture log;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto outcome = updater.check(url(plain.origin()));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.kind(), FailureKind::insecure_address);
    EXPECT_EQ(check_failure_text(outcome.failure()),
              "Updates are taken only over https, and this server is not.\n\nThe configured "
              "updater endpoint must use a secure protocol like `https`.");
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(UpdaterTest, ACertificateFromAnAuthorityNobodyTrustsIsRefused) {
  TestWebServer stranger(folder_, Transport::https_stranger);
  stranger.set_routes({{"/desktop/latest.json", {{"body", manifest("0.1.21")}}}});
  Updater updater(*http_, *zip_, settings());
  const auto outcome = updater.check(url(stranger.origin()));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.kind(), FailureKind::http_client);
  EXPECT_TRUE(std::any_of(kUntrusted.begin(), kUntrusted.end(), [&](const std::string& words) {
    return outcome.error().find(words) != std::string::npos;
  })) << outcome.error();
  // The same server with the trusted authority's certificate is answered.
  server_->set_routes({{"/desktop/latest.json", {{"body", manifest("0.1.21")}}}});
  EXPECT_TRUE(updater.check(url(server_->origin())).ok());
}

// The start-up check and the check by hand are the same call with the same limit (1.5 s here,
// 30 s in the shell): a server that stalls gets the failure line, not an endless wait.
TEST_F(UpdaterTest, AServerThatStallsMeetsTheCheckLimit) {
  const std::string body = manifest("0.1.21");
  const struct {
    const char* what;
    json route;
  } cases[] = {
      {"accepts, then sends nothing", {{"hang", 20}}},
      {"sends half the manifest, then nothing",
       {{"body", body}, {"stall_after", body.size() / 2}, {"stall_seconds", 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->set_routes({{"/desktop/latest.json", c.route}});
    Updater updater(*http_, *zip_, settings());
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = updater.check(url(server_->origin()));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.kind(), FailureKind::http_client);
    EXPECT_NE(outcome.error().find(kTookTooLong), std::string::npos) << outcome.error();
    EXPECT_EQ(std::string(check_sentence(outcome.kind())),
              "Your broker's server could not be reached. Check that you are online, then try "
              "again.");
    EXPECT_GE(waited, std::chrono::milliseconds(1500));  // it did not give up before its limit
    EXPECT_EQ(log.lines(), std::vector<std::string>{"update check: " + outcome.error()});
  }

  // Within its limit a check still ends at once when the program stops it.
  server_->set_routes({{"/desktop/latest.json", {{"hang", 20}}}});
  UpdaterSettings patient = settings();
  patient.check_limit = std::chrono::seconds(60);
  Updater updater(*http_, *zip_, patient);
  std::optional<CheckOutcome> stopped;
  std::thread check([&] { stopped = updater.check(url(server_->origin())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  updater.stop();
  check.join();
  ASSERT_TRUE(stopped.has_value());
  ASSERT_FALSE(stopped->ok());
  EXPECT_EQ(stopped->error(), "the request was stopped");
}

// A manifest is a few kilobytes: a longer reply is refused as soon as its head announces it, or
// as soon as its body passes the bound, and what arrived is not read as a manifest.
TEST_F(UpdaterTest, AManifestLongerThanTheBoundIsRefused) {
  // A megabyte takes its time on a busy machine: the shell's own limit, not the tests' short one.
  UpdaterSettings patient = settings();
  patient.check_limit = std::chrono::seconds(30);
  const std::string limit = std::to_string(kLargestManifest);
  const std::string mebibyte(1 << 20, ' ');
  const struct {
    const char* what;
    json route;
    std::string text;
  } cases[] = {
      {"100 MB, announced",
       {{"body", mebibyte}, {"repeat", 100}},
       "the reply announces 104857600 bytes, more than the " + limit + " accepted"},
      {"a body that never ends, no length announced",
       {{"body", std::string(65536, ' ')}, {"repeat", 1600}, {"length", "omit"}},
       "the reply runs past the " + limit + " bytes accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->set_routes({{"/desktop/latest.json", c.route}});
    Updater updater(*http_, *zip_, patient);
    LogCapture log;
    const auto outcome = updater.check(url(server_->origin()));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.kind(), FailureKind::http_client);
    EXPECT_EQ(outcome.error(), c.text);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"update check: " + c.text});
    EXPECT_FALSE(updater.offered().held_update());
  }
  // A manifest of just under the bound is read as any other.
  const std::string padded = manifest("0.1.21") + std::string(kLargestManifest - 300, ' ');
  server_->set_routes({{"/desktop/latest.json", {{"body", padded}}}});
  Updater updater(*http_, *zip_, patient);
  const auto outcome = updater.check(url(server_->origin()));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(outcome.value());
}

TEST_F(UpdaterTest, RefusalsBeforeAcceptanceChangeNothing) {
  Updater updater(*http_, *zip_, settings());
  LogCapture log;
  auto none = updater.accept_install();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "There is no update to install.");
  EXPECT_FALSE(updater.offered().installing());

  updater.offered().hold_update(offer("x", "y"));
  auto first = updater.accept_install();
  ASSERT_TRUE(first.ok());
  auto second = updater.accept_install();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "An update is already being installed.");
  EXPECT_TRUE(updater.offered().installing());  // the flag stays with the first installation
  EXPECT_EQ(log.lines(), std::vector<std::string>{"update: installing version 0.1.21"});
}

TEST_F(UpdaterTest, ASecondCallDuringAnInstallationDoesNotDisturbIt) {
  const std::string deb = make_deb();
  Updater updater(*http_, *zip_, settings());
  // Slow enough that the second call comes while the first downloads.
  updater.offered().hold_update(offer(deb, broker_.sign(deb), {{"pieces", 4096}}));
  ASSERT_TRUE(updater.accept_install().ok());
  std::optional<UpdateResult<WrittenInstaller>> written;
  std::thread first([&] {
    written =
        updater.prepare_install(*updater.offered().held_update(), {}, [](const std::string&) {});
  });
  const auto refused = updater.accept_install();
  first.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "An update is already being installed.");
#ifdef _WIN32
  // Windows reads no Debian package's own version, so the first writes nothing to install.
  ASSERT_FALSE(written->ok());
  EXPECT_EQ(written->kind(), FailureKind::package_version);
#else
  ASSERT_TRUE(written->ok()) << written->error();
  EXPECT_EQ(read_file(written->value().file), deb);
#endif
}

TEST_F(UpdaterTest, ASignedDebianPackageIsWrittenIntoItsOwnTemporaryFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reads no Debian package's own version, so it installs none";
#endif
  const std::string deb = make_deb();
  Updater updater(*http_, *zip_, settings(InstallKind::debian_package));
  const Update update = offer(deb, broker_.sign(deb));
  updater.offered().hold_update(update);
  ASSERT_TRUE(updater.accept_install().ok());
  std::vector<std::string> progress;
  auto written =
      updater.prepare_install(update, {}, [&](const std::string& p) { progress.push_back(p); });
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->form, PackageForm::debian_package);
  EXPECT_EQ(written->file.filename(), "Kestia Lumetra-0.1.21-installer.deb");
  EXPECT_EQ(written->folder.parent_path(), temp_);
  const std::string folder_name = written->folder.filename().string();
  EXPECT_EQ(folder_name.rfind("Kestia Lumetra-0.1.21-updater-", 0), 0u);
  EXPECT_EQ(folder_name.size(), std::string("Kestia Lumetra-0.1.21-updater-").size() + 6);
  EXPECT_EQ(read_file(written->file), deb);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), R"({"stage":"install"})");
  EXPECT_EQ(progress[progress.size() - 2], R"({"stage":"verify"})");
  EXPECT_EQ(progress[progress.size() - 3], R"({"stage":"download","received":)" +
                                               std::to_string(deb.size()) + R"(,"total":)" +
                                               std::to_string(deb.size()) + "}");

  // The download asked for the file as bytes, with the check's User-Agent and nothing else.
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  std::set<std::string> names;
  for (const auto& header : seen[0]["headers"]) {
    if (added_by_the_client(header[0])) continue;
    names.insert(header[0]);
    if (header[0] == "Accept") {
      EXPECT_EQ(header[1], "application/octet-stream");
    }
    if (header[0] == "User-Agent") {
      EXPECT_EQ(header[1], "kestia-lumetra-updater/0.1.20");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "User-Agent"}));
}

TEST_F(UpdaterTest, FailedInstallationsGiveTheirSentenceClearTheFlagAndWriteNothing) {
  const std::string deb = make_deb();
  const std::string unknown = "just some bytes, no installer";
  const std::string bare_zip = make_zip("[(\"readme.txt\", \"read me\")]");
  struct Case {
    const char* what;
    std::string bytes;
    std::string signature;
    json route;
    TargetSystem system;
    std::string expected;  // the page's text (prefix)
  } cases[] = {
      {"404 download",
       deb,
       broker_.sign(deb),
       {{"status", 404}},
       TargetSystem::linux_x86_64,
       "The download could not be finished. Check that you are online, then try again.\n\n"
       "`Download request failed with status: 404 Not Found`"},
      {"signed with another key", deb, stranger_.sign(deb), json::object(),
       TargetSystem::linux_x86_64,
       "The download is not signed by your broker, so it was not installed.\n\nthe signature "
       "does not match: "},
      {"signature not base64", deb, "%%%", json::object(), TargetSystem::linux_x86_64,
       "The download is not signed by your broker, so it was not installed.\n\nnot base64: "},
      {"damaged on the way", deb + "x", broker_.sign(deb), json::object(),
       TargetSystem::linux_x86_64,
       "The download is not signed by your broker, so it was not installed.\n\n"},
      {"unknown form", unknown, broker_.sign(unknown), json::object(), TargetSystem::linux_x86_64,
       "The update could not be installed.\n\ninvalid updater binary format"},
      {"zip on Linux", bare_zip, broker_.sign(bare_zip), json::object(), TargetSystem::linux_x86_64,
       "The update could not be installed.\n\ninvalid updater binary format"},
      {"zip without installer", bare_zip, broker_.sign(bare_zip), json::object(),
       TargetSystem::windows_x86_64,
       "The update could not be installed.\n\nbinary for the current target not found in the "
       "archive"},
      // A length beyond the largest package is refused before the body is kept.
      {"announced above the largest package",
       deb,
       broker_.sign(deb),
       {{"length", "8589934592"}},
       TargetSystem::linux_x86_64,
       "The download could not be finished. Check that you are online, then try again.\n\n"
       "the reply announces 8589934592 bytes, more than the 536870912 accepted"},
      // Nothing arrives for longer than the stall limit: the download fails, "Try again" works.
      {"stalled download",
       deb,
       broker_.sign(deb),
       {{"stall_after", deb.size() / 2}, {"stall_seconds", 30}},
       TargetSystem::linux_x86_64,
       "The download could not be finished. Check that you are online, then try again.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Updater updater(*http_, *zip_, settings(InstallKind::unmarked, c.system));
    const Update update = offer(c.bytes, c.signature, c.route);
    updater.offered().hold_update(update);
    ASSERT_TRUE(updater.accept_install().ok());
    LogCapture log;
    auto written = updater.prepare_install(update, {}, [](const std::string&) {});
    ASSERT_FALSE(written.ok());
    const std::string text = updater.install_failed(written.failure(), std::nullopt);
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"update: " + written.error()});
    EXPECT_FALSE(updater.offered().installing());
    ASSERT_TRUE(updater.offered().held_update());  // still on offer: "Try again" works
    EXPECT_TRUE(temp_names().empty());
  }
}

// The client's body limit, the same for every caller and backend: a body of exactly the limit is
// handed over whole; one byte more is refused, announced or not, and the piece that would pass
// the limit is not handed over; a body the caller does not want is not measured.
TEST_F(UpdaterTest, TheHttpClientKeepsItsBodyLimit) {
  const std::string body(1000, 'b');
  const struct {
    const char* what;
    json route;
    std::uint64_t limit;
    bool wanted;
    std::string error;  // empty: success
  } cases[] = {
      {"exactly the limit, announced", {{"body", body}}, 1000, true, ""},
      {"exactly the limit, not announced", {{"body", body}, {"length", "omit"}}, 1000, true, ""},
      {"one byte more, announced",
       {{"body", body}},
       999,
       true,
       "the reply announces 1000 bytes, more than the 999 accepted"},
      {"one byte more, not announced",
       {{"body", body}, {"length", "omit"}},
       999,
       true,
       "the reply runs past the 999 bytes accepted"},
      {"a body not wanted", {{"status", 404}, {"body", body}}, 10, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->set_routes({{"/x", c.route}});
    HttpGet request;
    request.address = server_->origin() + "/x";
    request.body_limit = c.limit;
    std::string handed;
    const auto got = http_->get(
        request, [&](const HttpHead&) { return c.wanted; },
        [&](std::string_view piece) {
          handed.append(piece);
          return true;
        });
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(handed, c.wanted ? body : "");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      EXPECT_LE(handed.size(), c.limit);
    }
  }
}

// A package server whose body never ends: the download stops at the largest package (4 MiB
// here), fails with the install sentence, keeps the update on offer and writes nothing.
TEST_F(UpdaterTest, ADownloadStopsAtTheLargestPackage) {
  UpdaterSettings bounded = settings();
  bounded.largest_package = 4 << 20;
  Updater updater(*http_, *zip_, bounded);
  const std::string piece(65536, 'x');
  const Update update = offer(piece, broker_.sign(piece), {{"repeat", 1600}, {"length", "omit"}});
  updater.offered().hold_update(update);
  ASSERT_TRUE(updater.accept_install().ok());
  std::uint64_t received = 0;
  auto written = updater.prepare_install(update, {}, [&](const std::string& progress) {
    const json parsed = json::parse(progress);
    if (parsed["stage"] == "download") received = parsed["received"].get<std::uint64_t>();
  });
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(updater.install_failed(written.failure(), std::nullopt),
            "The download could not be finished. Check that you are online, then try again.\n\n"
            "the reply runs past the 4194304 bytes accepted");
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, std::uint64_t{4} << 20);
  EXPECT_FALSE(updater.offered().installing());
  EXPECT_TRUE(updater.offered().held_update());
  EXPECT_TRUE(temp_names().empty());
}

// A package comes only over https from the origin of the manifest's server or of another
// trusted server. Anything else fails before any request with its own sentence, and the update
// stays on offer.
TEST_F(UpdaterTest, APackageIsFetchedOnlyFromTheBrokersServers) {
  const std::string deb = make_deb();
  const fs::path file = folder_ / "package.deb";
  std::ofstream(file, std::ios::binary) << deb;
  TestWebServer plain(folder_, Transport::http);
  TestWebServer other(folder_);
  for (TestWebServer* server : {&plain, &other})
    server->set_routes({{"/pkg", {{"body_file", kl_test::host_path(file)}}}});
  const std::string sentence =
      "The update is not offered over https from your broker's own server, so it was not "
      "downloaded.\n\n";
  const struct {
    const char* what;
    std::string address;
    std::vector<Url> trusted;
    std::string text;  // empty: downloaded and written
  } cases[] = {
      {"http",
       plain.origin() + "/pkg",
       {url(plain.origin())},
       sentence + "the download address must use https: " + plain.origin() + "/pkg"},
      {"another https origin",
       other.origin() + "/pkg",
       {url(server_->origin())},
       sentence + "the download address is on none of the broker's servers: " + other.origin() +
           "/pkg"},
      {"another trusted server",
       other.origin() + "/pkg",
       {url(server_->origin()), url(other.origin())},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t asked_plain = plain.requests().size();
    const std::size_t asked_other = other.requests().size();
    Updater updater(*http_, *zip_, settings());
    const Update update{"0.1.20",       "0.1.21",          std::nullopt,          std::nullopt,
                        url(c.address), broker_.sign(deb), url(server_->origin())};
    updater.offered().hold_update(update);
    ASSERT_TRUE(updater.accept_install().ok());
    LogCapture log;
    auto written = updater.prepare_install(update, c.trusted, [](const std::string&) {});
    if (c.text.empty()) {
      EXPECT_EQ(other.requests().size(), asked_other + 1);
#ifdef _WIN32
      // Windows reads no Debian package's own version, so it writes none to install.
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.kind(), FailureKind::package_version);
#else
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(read_file(written->file), deb);
      fs::remove_all(written->folder);
#endif
      continue;
    }
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(updater.install_failed(written.failure(), std::nullopt), c.text);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"update: " + written.error()});
    EXPECT_EQ(plain.requests().size(), asked_plain);
    EXPECT_EQ(other.requests().size(), asked_other);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(updater.offered().installing());
    EXPECT_TRUE(updater.offered().held_update());
    EXPECT_TRUE(temp_names().empty());
  }
}

// Progress follows the announced size; a package whose length is announced lands in a buffer
// reserved for it (asked for large pages from 4 MiB on) and is checked with either signature
// form: a prehashed one hashed on the way, a legacy one over the whole file.
TEST_F(UpdaterTest, DownloadProgressFollowsTheAnnouncedSize) {
  const std::string big(3 * 1024 * 1024, 'p');
  std::string large(6 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 251);
  struct Case {
    const char* what;
    std::string bytes;
    bool legacy;
    json route;
    std::vector<std::string> first_two;  // the first progress calls expected
    std::size_t download_calls_at_most;
    std::string total;  // as every download progress gives it
  } cases[] = {
      {"one piece of exactly the announced size",
       "small body",
       false,
       json::object(),
       {R"({"stage":"download","received":10,"total":10})", R"({"stage":"verify"})"},
       1,
       "10"},
      {"no Content-Length", big, false, {{"length", "omit"}, {"pieces", 65536}}, {}, 1000, "null"},
      {"a large package, prehashed", large, false, {{"pieces", 65536}}, {}, 1000, "6291461"},
      {"a large package, legacy signature", large, true, {{"pieces", 65536}}, {}, 1000, "6291461"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Updater updater(*http_, *zip_, settings());
    const Update update = offer(c.bytes, broker_.sign(c.bytes, c.legacy), c.route);
    std::vector<std::string> progress;
    auto file = updater.download_and_verify(update, {},
                                            [&](const std::string& p) { progress.push_back(p); });
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(*file, c.bytes);
    ASSERT_GE(progress.size(), 2u);
    if (!c.first_two.empty()) {
      EXPECT_EQ(std::vector<std::string>(progress.begin(), progress.begin() + 2), c.first_two);
    }
    std::size_t downloads = 0;
    for (const auto& p : progress) {
      if (p.find("\"download\"") == std::string::npos) continue;
      ++downloads;
      EXPECT_NE(p.find(",\"total\":" + c.total + "}"), std::string::npos) << p;
    }
    EXPECT_LE(downloads, c.download_calls_at_most);
    EXPECT_EQ(progress.back(), R"({"stage":"verify"})");
  }
  // The same large package one byte changed on the way fails its check, in either form.
  for (const bool legacy : {false, true}) {
    std::string changed = large;
    changed[large.size() - 3] ^= 0x20;
    Updater updater(*http_, *zip_, settings());
    const Update update = offer(changed, broker_.sign(large, legacy), {{"pieces", 65536}});
    auto file = updater.download_and_verify(update, {}, [](const std::string&) {});
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.kind(), FailureKind::signature);
    EXPECT_EQ(file.error(),
              "the signature does not match: the signature is not valid for these bytes");
  }
}

// A signed package whose own version is not the version offered (an earlier release offered as
// a newer one) is refused before any installer sees it, and its folder goes again.
TEST_F(UpdaterTest, APackageOfAnotherVersionThanOfferedIsNotInstalled) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows reads no Debian package's own version, so it installs none";
#endif
  const std::string earlier = make_deb("0.1.19");
  Updater updater(*http_, *zip_, settings(InstallKind::debian_package));
  Update update = offer(earlier, broker_.sign(earlier));
  update.version = "9.9.9";
  updater.offered().hold_update(update);
  ASSERT_TRUE(updater.accept_install().ok());
  LogCapture log;
  auto written = updater.prepare_install(update, {}, [](const std::string&) {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.kind(), FailureKind::package_version);
  EXPECT_EQ(updater.install_failed(written.failure(), std::nullopt),
            "The update could not be installed.\n\nthe package carries version 0.1.19, not "
            "version 9.9.9 as offered");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"update: the package carries version 0.1.19, "
                                                  "not version 9.9.9 as offered"});
  EXPECT_TRUE(temp_names().empty());
  EXPECT_FALSE(updater.offered().installing());

  // The same package offered as what it is gets written.
  const std::string same = make_deb("0.1.21");
  updater.offered().hold_update(offer(same, broker_.sign(same)));
  ASSERT_TRUE(updater.accept_install().ok());
  auto right =
      updater.prepare_install(*updater.offered().held_update(), {}, [](const std::string&) {});
  ASSERT_TRUE(right.ok()) << right.error();
  EXPECT_EQ(read_file(right->file), same);
}

// What earlier attempts left in the temporary folder goes at the next start; what this process
// made, anything not named as an attempt's folder, and on Linux a folder whose installer still
// holds its lock, stay.
TEST_F(UpdaterTest, EarlierAttemptsFoldersAreRemoved) {
  const fs::path earlier = temp_ / "Kestia Lumetra-0.1.19-updater-Ab3dE9";
  const fs::path nested = temp_ / "Kestia Lumetra-0.1.21-updater-000000";
  fs::create_directories(earlier);
  fs::create_directories(nested / "inner");
  std::ofstream(earlier / "Kestia Lumetra-0.1.19-installer.deb", std::ios::binary)
      << std::string(1 << 20, 'd');
  std::ofstream(nested / "inner" / "x", std::ios::binary) << "x";
  const std::vector<std::string> kept = {"Kestia Lumetra-0.1.21-updater-short",
                                         "Kestia Lumetra-notes"};
  for (const auto& name : kept) fs::create_directories(temp_ / name);
  std::ofstream(temp_ / "Kestia Lumetra-0.1.20-updater-File00") << "a file of that name";
  Updater updater(*http_, *zip_, settings(InstallKind::debian_package));
  std::optional<fs::path> mine;
#ifndef _WIN32
  // This process's own attempt stays (Windows reads no Debian package's version to write one).
  const std::string deb = make_deb();
  const Update update = offer(deb, broker_.sign(deb));
  auto written = updater.prepare_install(update, {}, [](const std::string&) {});
  ASSERT_TRUE(written.ok()) << written.error();
  mine = written->folder;
  // Elsewhere a package installer still works from this one: its lock keeps it.
  const fs::path in_use = temp_ / "Kestia Lumetra-0.1.18-updater-Lock00";
  fs::create_directories(in_use);
  const int held = ::open(in_use.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A link of that name to a folder elsewhere is not an attempt's folder.
  const fs::path target = folder_ / "elsewhere";
  fs::create_directories(target);
  std::ofstream(target / "keep") << "k";
  fs::create_directory_symlink(target, temp_ / "Kestia Lumetra-0.1.17-updater-Link00");
#endif
  LogCapture log;
  updater.remove_earlier_attempts();
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_FALSE(fs::exists(nested));
  for (const auto& name : kept) EXPECT_TRUE(fs::is_directory(temp_ / name)) << name;
  EXPECT_TRUE(fs::is_regular_file(temp_ / "Kestia Lumetra-0.1.20-updater-File00"));
  if (mine) {
    EXPECT_TRUE(fs::is_regular_file(*mine / "Kestia Lumetra-0.1.21-installer.deb"));
  }
#ifndef _WIN32
  EXPECT_TRUE(fs::is_directory(in_use));
  EXPECT_EQ(read_file(target / "keep"), "k");
  ::close(held);
  updater.remove_earlier_attempts();
  EXPECT_FALSE(fs::exists(in_use));
#endif
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// A zip is opened for the setup program it holds, which is written and then judged by its own
// version. Under Wine it is a real program with a version resource (versioned_setup.exe, 0.1.21);
// on Linux, which reads no Windows program's version, a stand-in whose version cannot be read.
TEST_F(UpdaterTest, AZipIsOpenedForTheInstallerItHolds) {
#ifdef _WIN32
  const std::string setup = read_file(beside_this_program(L"versioned_setup.exe"));
#else
  const std::string setup = "MZsetup";
#endif
  ASSERT_EQ(setup.substr(0, 2), "MZ");
  const std::string zip =
      make_zip("[(\"docs/readme.txt\", b\"r\"), (\"bin/Setup.exe\", content)]", setup);
  for (const char* offered : {"0.1.21", "9.9.9"}) {
    SCOPED_TRACE(offered);
    Updater updater(*http_, *zip_, settings(InstallKind::unmarked, TargetSystem::windows_x86_64));
    Update update = offer(zip, broker_.sign(zip));
    update.version = offered;
    auto written = updater.prepare_install(update, {}, [](const std::string&) {});
#ifdef _WIN32
    if (update.version == "9.9.9") {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(),
                "the package carries version 0.1.21.0, not version 9.9.9 as offered");
      EXPECT_TRUE(temp_names().empty());
      continue;
    }
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(written->form, PackageForm::setup_program);
    EXPECT_EQ(written->file.filename(), "Kestia Lumetra-0.1.21-installer.exe");
    EXPECT_EQ(read_file(written->file), setup);
    ASSERT_TRUE(installer::remove_folder(written->folder).ok());
#else
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.kind(), FailureKind::package_version);
    EXPECT_EQ(written.error(),
              "the package's own version could not be read: the version of a Windows installer is "
              "read on Windows only");
    EXPECT_TRUE(temp_names().empty());
#endif
  }
}

}  // namespace
