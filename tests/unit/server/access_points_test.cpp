// The trusted-server list from the kept list: building it, loading the kept files at start-up,
// keeping a new list, the measured reply, and the remembered server. Real files in a temporary
// folder, lists signed by the minisign command, real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which wide_text.h includes
// After winsock2.h:
#include "platform/windows/wide_text.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/log.h"
#include "server/access_list.h"
#include "server/access_points.h"
#include "server/loopback_server.h"
#include "server/minisign_tool.h"
#include "test_url.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using kl_test::MinisignTool;
using kl_test::read_file;
using kl_test::write_file;
using test_support::Behaviour;
using test_support::LoopbackServer;

using kl::test_support::url;

// "name|href|region" per entry, joined by "; ".
std::string shown(const std::vector<AccessPoint>& list) {
  std::string out;
  for (const auto& point : list) {
    if (!out.empty()) out += "; ";
    out += point.name + "|" + point.url.href() + "|" + point.region.value_or("-");
  }
  return out;
}

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path = fs::temp_directory_path() / ("kl-access-" + std::to_string(random()));
    EXPECT_TRUE(fs::create_directory(path)) << path.string();
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, ignored);
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const MinisignTool& tool() {
  static const MinisignTool made;
  return made;
}

std::string list_of(const std::vector<std::pair<std::string, std::string>>& points) {
  std::string out = "{\"points\": [";
  for (std::size_t i = 0; i < points.size(); ++i)
    out += (i ? ", " : "") + std::string("{\"name\": \"") + points[i].first + "\", \"url\": \"" +
           points[i].second + "\", \"region\": \"EU\"}";
  return out + "]}";
}

TEST(TrustedList, ConfiguredServerFirstThenEachOriginOnce) {
  const AccessPoint a{"A", url("https://a.example/"), "EU"};
  const AccessPoint a_again{"A2", url("https://A.example:443/"), std::nullopt};
  const AccessPoint own{"Own", url("https://broker.example/"), "US"};
  const AccessPoint b{"B", url("http://127.0.0.1:8080/"), std::nullopt};
  const struct {
    const char* what;
    std::string configured;
    std::vector<AccessPoint> points;
    std::string list;
  } cases[] = {
      {"no points: the configured server named by its host",
       "https://broker.example/app?x=1",
       {},
       "broker.example|https://broker.example/app?x=1|-"},
      {"a hostless configured server",
       "file:///srv/terminal.html",
       {},
       "this server|file:///srv/terminal.html|-"},
      {"points follow in order",
       "https://broker.example/",
       {a, b},
       "broker.example|https://broker.example/|-; A|https://a.example/|EU; "
       "B|http://127.0.0.1:8080/|-"},
      {"a point of the configured origin lends name and region, listed once",
       "https://broker.example:443/terminal",
       {a, own, b},
       "Own|https://broker.example/terminal|US; A|https://a.example/|EU; "
       "B|http://127.0.0.1:8080/|-"},
      {"a second point of one origin is left out",
       "https://broker.example/",
       {a, a_again},
       "broker.example|https://broker.example/|-; A|https://a.example/|EU"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(build_trusted_list(url(c.configured), c.points)), c.list) << c.what;
}

TEST(TrustedList, ReplacingTellsTheListenerOutsideTheLock) {
  AccessState access(url("https://broker.example/"), std::nullopt, std::nullopt,
                     build_trusted_list(url("https://broker.example/"), {}));
  std::vector<std::string> heard;
  access.set_replaced_listener([&](const std::vector<AccessPoint>& list) {
    // The list can be read again from inside: no lock is held.
    heard.push_back(shown(list) + " / " + std::to_string(access.trusted().size()));
  });
  access.replace_trusted(
      build_trusted_list(access.configured, {{"A", url("https://a.example/"), std::nullopt}}));
  EXPECT_EQ(heard, std::vector<std::string>{
                       "broker.example|https://broker.example/|-; A|https://a.example/|- / 2"});
  EXPECT_TRUE(access.is_trusted(url("https://a.example/x")));
}

TEST(KeptList, LoadedAtStartOnlyWhenItVerifies) {
  TempFolder folder;
  const std::string list = list_of({{"A", "https://a.example"}, {"B", "http://127.0.0.1:9"}});
  const std::string good = tool().sign(list);
  const std::string key = tool().key_text();
  MinisignTool other;

  // Nothing kept, no key, no folder: no points and nothing said.
  {
    LogCapture log;
    EXPECT_TRUE(load_kept_access_points(key, folder.path).empty());
    write_file(folder.path / kKeptListFile, list);
    EXPECT_TRUE(load_kept_access_points(key, folder.path).empty());  // no signature file
    write_file(folder.path / kKeptSignatureFile, good);
    EXPECT_TRUE(load_kept_access_points(std::nullopt, folder.path).empty());
    EXPECT_TRUE(load_kept_access_points(key, std::nullopt).empty());
    EXPECT_EQ(log.text(), "");
  }
  {
    LogCapture log;
    EXPECT_EQ(shown(load_kept_access_points(key, folder.path)),
              "A|https://a.example/|EU; B|http://127.0.0.1:9/|EU");
    EXPECT_EQ(log.text(), "");
  }
  const struct {
    const char* what;
    std::string list;
    std::string signature;
    std::string key;
    std::string line;
  } refused[] = {
      {"damaged list", list.substr(0, list.size() - 2) + "}}", good, key,
       "the access points kept here are not used: the signature does not match: "},
      {"another key", list, good, other.key_text(),
       "the access points kept here are not used: the signature does not match: "},
      {"signature not base64", list, "%%%", key,
       "the access points kept here are not used: not base64: "},
      {"signed but not a list", "[1]", tool().sign("[1]"), key,
       "the access points kept here are not used: the list is not JSON of its shape: "},
  };
  for (const auto& c : refused) {
    write_file(folder.path / kKeptListFile, c.list);
    write_file(folder.path / kKeptSignatureFile, c.signature);
    LogCapture log;
    EXPECT_TRUE(load_kept_access_points(c.key, folder.path).empty()) << c.what;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.what << ": " << lines[0];
    // The files stay as they were.
    EXPECT_EQ(read_file(folder.path / kKeptListFile), c.list) << c.what;
  }
}

// A list of `size` bytes exactly: one point, then spaces after the JSON value.
std::string list_of_size(std::size_t size) {
  std::string list = list_of({{"A", "https://a.example"}});
  list.resize(size, ' ');
  return list;
}

TEST(KeptList, FilesAboveTheBoundOrNotRegularAreNotReadAndSaySo) {
  TempFolder folder;
  const std::string key = tool().key_text();
  const std::string at_bound = list_of_size(kMaxAccessListBytes);
  const std::string above = list_of_size(kMaxAccessListBytes + 1);
  const std::string signature = tool().sign(list_of({{"A", "https://a.example"}}));
  const fs::path list_file = folder.path / kKeptListFile;
  const fs::path signature_file = folder.path / kKeptSignatureFile;
#ifdef _WIN32
  // A Windows folder holds no FIFO and no link to an endless device (named pipes live only under
  // \\.\pipe\, devices in the device namespace): a folder in the file's place stands in for both.
  const auto fifo = [](const fs::path& path) { ASSERT_TRUE(fs::create_directory(path)); };
  const auto device = fifo;
#else
  const auto fifo = [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  const auto device = [](const fs::path& path) { fs::create_symlink("/dev/zero", path); };
#endif
  const struct {
    const char* what;
    std::function<void()> lay_out;
    std::string line;  // empty: the list is used
  } cases[] = {
      {"a list of exactly the bound",
       [&] {
         write_file(list_file, at_bound);
         write_file(signature_file, tool().sign(at_bound));
       },
       ""},
      {"a list one byte above, signed",
       [&] {
         write_file(list_file, above);
         write_file(signature_file, tool().sign(above));
       },
       "the list is larger than 65536 bytes"},
      {"a signature above the bound",
       [&] {
         write_file(list_file, at_bound);
         write_file(signature_file, tool().sign(at_bound) + std::string(kMaxAccessListBytes, ' '));
       },
       "the signature is larger than 65536 bytes"},
      {"a FIFO for the list, nobody writing",
       [&] {
         fifo(list_file);
         write_file(signature_file, signature);
       },
       "access-points.json is not a regular file"},
      {"a device for the signature",
       [&] {
         write_file(list_file, at_bound);
         device(signature_file);
       },
       "access-points.json.sig is not a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove(list_file);
    fs::remove(signature_file);
    c.lay_out();
    LogCapture log;
    const auto points = load_kept_access_points(key, folder.path);
    if (c.line.empty()) {
      EXPECT_EQ(shown(points), "A|https://a.example/|EU") << c.what;
      EXPECT_EQ(log.text(), "") << c.what;
    } else {
      EXPECT_TRUE(points.empty()) << c.what;
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"the access points kept here are not used: " + c.line})
          << c.what;
    }
  }
}

TEST(KeptList, RememberingKeepsBothTextsExactlyAndReplacesTheList) {
  TempFolder folder;
  const fs::path data = folder.path / "deeper" / "data";
  const Url configured = url("https://broker.example/");
  AccessState access(configured, tool().key_text(), data, build_trusted_list(configured, {}));
  // Kept byte for byte: the mark, the spacing, the line end.
  const std::string list = "\xEF\xBB\xBF" + list_of({{"A", "https://a.example"}}) + "\r\n";
  const std::string signature = "  " + tool().sign(list) + "\n";

  LogCapture log;
  auto count = remember_access_points(access, list, signature);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(count.value(), 2u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"access servers: 2 trusted"});
  EXPECT_EQ(read_file(data / kKeptListFile), list);
  EXPECT_EQ(read_file(data / kKeptSignatureFile), signature);
  EXPECT_EQ(shown(access.trusted()),
            "broker.example|https://broker.example/|-; A|https://a.example/|EU");
  // The next start reads what was kept; nothing else is left in the folder.
  EXPECT_EQ(shown(load_kept_access_points(access.update_key, data)), "A|https://a.example/|EU");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kKeptListFile, kKeptSignatureFile}));

  // A new list replaces the old one whole: the points kept before play no part.
  const std::string second =
      list_of({{"B", "https://b.example"}, {"Own", "https://broker.example"}});
  count = remember_access_points(access, second, tool().sign(second));
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(count.value(), 2u);
  EXPECT_EQ(shown(access.trusted()), "Own|https://broker.example/|EU; B|https://b.example/|EU");
  EXPECT_FALSE(access.is_trusted(url("https://a.example/")));
}

TEST(KeptList, RefusedListsChangeNothing) {
  TempFolder folder;
  const Url configured = url("https://broker.example/");
  const std::string list = list_of({{"A", "https://a.example"}});
  const std::string signature = tool().sign(list);
  const struct {
    const char* what;
    std::optional<std::string> key;
    std::string list;
    std::string signature;
    std::string sentence;  // its beginning
  } cases[] = {
      {"no update key", std::nullopt, list, signature, "this build carries no update key"},
      {"altered list", tool().key_text(), list + " ", signature, "the signature does not match: "},
      {"mark added after signing", tool().key_text(), "\xEF\xBB\xBF" + list, signature,
       "the signature does not match: "},
      {"signature of another text", tool().key_text(), list, tool().sign("{}"),
       "the signature does not match: "},
      {"bad point", tool().key_text(), list_of({{"", "https://a.example"}}),
       tool().sign(list_of({{"", "https://a.example"}})), "point 1: a name is 1 to 40 characters"},
      // Refused on their size alone, signed or not.
      {"a list above the bound", tool().key_text(), list_of_size(kMaxAccessListBytes + 1),
       tool().sign(list_of_size(kMaxAccessListBytes + 1)), "the list is larger than 65536 bytes"},
      {"a signature above the bound", tool().key_text(), list,
       signature + std::string(kMaxAccessListBytes, '\n'),
       "the signature is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    AccessState access(configured, c.key, folder.path, build_trusted_list(configured, {}));
    LogCapture log;
    auto count = remember_access_points(access, c.list, c.signature);
    ASSERT_FALSE(count.ok()) << c.what;
    EXPECT_EQ(count.error().rfind(c.sentence, 0), 0u) << c.what << ": " << count.error();
    EXPECT_EQ(access.trusted().size(), 1u) << c.what;
    EXPECT_TRUE(fs::is_empty(folder.path)) << c.what;
    EXPECT_EQ(log.text(), "") << c.what;
  }
}

TEST(KeptList, WithoutADataFolderTheListStillChangesForThisRun) {
  const Url configured = url("https://broker.example/");
  AccessState access(configured, tool().key_text(), std::nullopt,
                     build_trusted_list(configured, {}));
  const std::string list = list_of({{"A", "https://a.example"}});
  auto count = remember_access_points(access, list, tool().sign(list));
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(count.value(), 2u);
  EXPECT_TRUE(access.is_trusted(url("https://a.example/")));
}

TEST(KeptList, AFolderThatCannotBeWrittenFailsWithTheSystemsWordsAndKeepsTheList) {
#ifdef _WIN32
  // A folder's read-only attribute does not keep files out of it on Windows (only its access
  // list does, which Wine does not enforce): the Windows test script names a folder on a
  // read-only file system instead, which Wine refuses as a denying access list does.
  wchar_t named[32768];
  const DWORD length = GetEnvironmentVariableW(L"KL_READ_ONLY_FOLDER", named, 32768);
  if (length == 0 || length >= 32768)
    GTEST_SKIP() << "KL_READ_ONLY_FOLDER is not set: Windows keeps no file out of a folder for "
                    "its read-only attribute";
  const fs::path folder(std::wstring(named, length));
  const std::string refused = windows::error_text(ERROR_ACCESS_DENIED);
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempFolder made;
  const fs::path folder = made.path;
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string refused = "Permission denied";
#endif
  const Url configured = url("https://broker.example/");
  AccessState access(configured, tool().key_text(), folder, build_trusted_list(configured, {}));
  const std::string list = list_of({{"A", "https://a.example"}});
  auto count = remember_access_points(access, list, tool().sign(list));
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(), refused);
  EXPECT_EQ(access.trusted().size(), 1u);
}

TEST(KeptList, AFileInTheWayOfTheFolderFailsAndKeepsTheList) {
  // Works as root too: a folder cannot be made where a file is.
  TempFolder folder;
  write_file(folder.path / "data", "a file, not a folder");
  const Url configured = url("https://broker.example/");
  AccessState access(configured, tool().key_text(), folder.path / "data",
                     build_trusted_list(configured, {}));
  const std::string list = list_of({{"A", "https://a.example"}});
  auto count = remember_access_points(access, list, tool().sign(list));
  ASSERT_FALSE(count.ok());
  EXPECT_FALSE(count.error().empty());
  EXPECT_EQ(access.trusted().size(), 1u);
  EXPECT_EQ(read_file(folder.path / "data"), "a file, not a folder");
}

TEST(MeasuredList, FieldsInOrderHereForThePagesOriginAndNullForSilence) {
  LoopbackServer answering(Behaviour::silent);
  LoopbackServer refusing(Behaviour::refusing);
  const Url configured = answering.url("/terminal");
  AccessState access(configured, std::nullopt, std::nullopt,
                     build_trusted_list(configured, {{"Second", refusing.url(), "Asia"}}));
  const auto reply = measure_access_points(access, refusing.url("/page?x#y"));
  const auto points = reply.at("points");
  ASSERT_EQ(points.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : points[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "url", "region", "latency_ms", "here"}));
  EXPECT_EQ(points[0]["name"], "127.0.0.1");
  EXPECT_EQ(points[0]["url"], "http://127.0.0.1:" + std::to_string(answering.port()));
  EXPECT_TRUE(points[0]["region"].is_null());
  EXPECT_TRUE(points[0]["latency_ms"].is_number_integer());
  EXPECT_EQ(points[0]["here"], false);
  EXPECT_EQ(points[1]["name"], "Second");
  EXPECT_EQ(points[1]["region"], "Asia");
  EXPECT_TRUE(points[1]["latency_ms"].is_null());
  EXPECT_EQ(points[1]["here"], true);
}

TEST(MeasuredList, LatencyInWholeMillisecondsRoundedDown) {
  const std::vector<AccessPoint> trusted{{"A", url("https://a.example/"), std::nullopt},
                                         {"B", url("https://b.example:8443/"), "EU"}};
  const Measurement measurement{{trusted[0].url, std::chrono::nanoseconds(2'999'999'999)},
                                {trusted[1].url, std::chrono::nanoseconds(999'999)}};
  EXPECT_EQ(access_points_reply(trusted, measurement, url("https://c.example/")).dump(),
            R"({"points":[{"name":"A","url":"https://a.example","region":null,"latency_ms":2999,)"
            R"("here":false},{"name":"B","url":"https://b.example:8443","region":"EU",)"
            R"("latency_ms":0,"here":false}]})");
}

TEST(RememberedServer, APasswordInTheServersAddressIsNeverWritten) {
  TempFolder folder;
  const Url configured = url("https://trader:Secret@broker.example/app");
  AccessState access(configured, std::nullopt, folder.path / "data",
                     build_trusted_list(configured, {}));
  const fs::path file = folder.path / "data" / kRememberedFile;
  ASSERT_TRUE(remember_page_server(access, "https://broker.example/orders").ok());
  EXPECT_EQ(read_file(file), "https://broker.example/app");
  // Read back, it is the trusted entry itself, user name and password and all.
  EXPECT_EQ(read_remembered_server(access)->href(), "https://trader:Secret@broker.example/app");
  // A file from before, with the password in it, is replaced by one without at the next visit.
  write_file(file, "https://trader:Secret@broker.example/app");
  ASSERT_TRUE(remember_page_server(access, "https://broker.example/orders").ok());
  EXPECT_EQ(read_file(file), "https://broker.example/app");
}

TEST(RememberedServer, ReadFromTheFileAndWrittenOnlyWhenItChanges) {
  TempFolder folder;
  const Url configured = url("https://broker.example/app");
  AccessState access(configured, std::nullopt, folder.path / "data",
                     build_trusted_list(configured, {{"A", url("https://a.example/"), "EU"}}));
  const fs::path file = folder.path / "data" / kRememberedFile;

  EXPECT_EQ(read_remembered_server(access), std::nullopt);  // no file
  // A foreign page, or an unparsable address, leaves nothing.
  ASSERT_TRUE(remember_page_server(access, "https://elsewhere.example/").ok());
  ASSERT_TRUE(remember_page_server(access, "not an address").ok());
  EXPECT_FALSE(fs::exists(file));

  // The server as listed, not the page's address.
  ASSERT_TRUE(remember_page_server(access, "https://A.example:443/orders?x=1").ok());
  EXPECT_EQ(read_file(file), "https://a.example/");
  EXPECT_EQ(read_remembered_server(access)->href(), "https://a.example/");
  ASSERT_TRUE(remember_page_server(access, "https://broker.example/other").ok());
  EXPECT_EQ(read_file(file), "https://broker.example/app");
  EXPECT_EQ(read_remembered_server(access)->href(), "https://broker.example/app");

  // The same server again: the file is not written (a rewrite would be a new file, renamed in).
#ifdef _WIN32
  const auto inode = [&] {  // the file's index on its volume
    const HANDLE opened =
        CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(opened != INVALID_HANDLE_VALUE && GetFileInformationByHandle(opened, &info));
    if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
    return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  };
#else
  const auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_ino;
  };
#endif
  const auto before = inode();
  ASSERT_TRUE(remember_page_server(access, "https://broker.example/third").ok());
  EXPECT_EQ(inode(), before);
  ASSERT_TRUE(remember_page_server(access, "https://a.example/").ok());
  EXPECT_NE(inode(), before);

  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> remembered;
  } read_cases[] = {
      {"white space around", "  https://a.example/x \n", "https://a.example/"},
      {"not an address", "a.example", std::nullopt},
      {"no longer trusted", "https://gone.example/", std::nullopt},
      {"not text", "https://a.example/\xFF", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : read_cases) {
    write_file(file, c.text);
    const auto remembered = read_remembered_server(access);
    EXPECT_EQ(remembered ? std::optional<std::string>(remembered->href()) : std::nullopt,
              c.remembered)
        << c.what;
  }
  // Without a data folder there is nothing to read or write.
  AccessState without(configured, std::nullopt, std::nullopt, build_trusted_list(configured, {}));
  EXPECT_EQ(read_remembered_server(without), std::nullopt);
  EXPECT_TRUE(remember_page_server(without, "https://broker.example/").ok());
}

}  // namespace
}  // namespace kl
