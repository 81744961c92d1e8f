// Reading the configured server from PLATFORM_SERVER, server.url and the compiled-in default,
// with real files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/log.h"
#include "server/server_address.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefault = "https://default.example";

class ServerAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kl-server-address-" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(folder_)) << folder_.string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(folder_ / "server.url", fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
  }
  void write_file(const std::string& content) {
    std::ofstream file(folder_ / "server.url", std::ios::binary);
    file << content;
  }
  // The serialisation, or "fails: {text}".
  std::string read(const std::optional<std::string>& env, bool with_folder = true) {
    auto url =
        kl::read_server_address(env, with_folder ? std::optional(folder_) : std::nullopt, kDefault);
    return url.ok() ? url->href() : "fails: " + url.error();
  }

  fs::path folder_;
};

TEST_F(ServerAddress, SourcesInOrder) {
  const struct {
    const char* what;
    std::optional<std::string> env;
    std::optional<std::string> file;  // absent: no server.url
    std::string result;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "https://default.example/"},
      {"variable wins over the file", "http://127.0.0.1:9/", "https://file.example/",
       "http://127.0.0.1:9/"},
      {"spaces-only variable", "   \t ", "https://file.example/", "https://file.example/"},
      {"empty variable", "", std::nullopt, "https://default.example/"},
      {"Unicode space variable", "\xE3\x80\x80\xC2\xA0", std::nullopt, "https://default.example/"},
      {"variable not UTF-8", "https://bad\xFF.example/", "https://file.example/",
       "https://file.example/"},
      {"variable trimmed of Unicode spaces", "\xE2\x80\x83https://env.example/\xE2\x80\xA8",
       std::nullopt, "https://env.example/"},
      {"file with a line end", std::nullopt, "https://file.example/app\r\n",
       "https://file.example/app"},
      {"file of white space", std::nullopt, " \n\t\n", "https://default.example/"},
      {"empty file", std::nullopt, "", "https://default.example/"},
      {"file not UTF-8", std::nullopt, "https://file.example/\xC0\xAF", "https://default.example/"},
      {"file with a byte order mark", std::nullopt, "\xEF\xBB\xBFhttps://file.example/\n",
       "fails: PLATFORM_SERVER is not a usable address: \xEF\xBB\xBFhttps://file.example/ "
       "(relative URL without a base)"},
      {"upper case and the default port", "HTTPS://BROKER.Example:443", std::nullopt,
       "https://broker.example/"},
      {"a path is kept", " https://broker.example/terminal/ ", std::nullopt,
       "https://broker.example/terminal/"},
      {"host and port without a scheme", "localhost:3000", std::nullopt, "localhost:3000"},
      {"bare host name", "broker.example", "https://file.example/",
       "fails: PLATFORM_SERVER is not a usable address: broker.example (relative URL without a "
       "base)"},
      {"bad file text names the variable", std::nullopt, " https://broker.example:99999 \n",
       "fails: PLATFORM_SERVER is not a usable address: https://broker.example:99999 (invalid "
       "port number)"},
      {"empty host", "https://", std::nullopt,
       "fails: PLATFORM_SERVER is not a usable address: https:// (empty host)"},
      {"a space in an opaque host", "foo://a b/", std::nullopt,
       "fails: PLATFORM_SERVER is not a usable address: foo://a b/ (invalid domain character)"},
      {"user name and password are not repeated", "http://trader:Secret@broker.example:99999/",
       std::nullopt,
       "fails: PLATFORM_SERVER is not a usable address: http://broker.example:99999/ (invalid "
       "port number)"},
      // Credentials in the address: refused, and neither the name nor the password is shown.
      {"user name and password", "https://trader:Secret@broker.example/", std::nullopt,
       "fails: PLATFORM_SERVER is not a usable address: https://broker.example/ (credentials do "
       "not belong in the server's address)"},
      {"user name alone, from the file", std::nullopt, "https://trader@broker.example/app\n",
       "fails: PLATFORM_SERVER is not a usable address: https://broker.example/app (credentials "
       "do not belong in the server's address)"},
      {"password alone", "https://:Secret@broker.example/", std::nullopt,
       "fails: PLATFORM_SERVER is not a usable address: https://broker.example/ (credentials do "
       "not belong in the server's address)"},
      {"an empty user part is none", "https://@broker.example/", std::nullopt,
       "https://broker.example/"},
      {"file of the longest length read", std::nullopt,
       "https://file.example/" + std::string(kl::server_file_limit - 21, ' '),
       "https://file.example/"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(folder_ / "server.url", ignored);
    if (c.file) write_file(*c.file);
    EXPECT_EQ(read(c.env), c.result) << c.what;
  }
}

TEST_F(ServerAddress, MissingFolderOrUnreadableFileIsSkipped) {
  write_file("https://file.example/");
  EXPECT_EQ(read(std::nullopt, false), "https://default.example/");

  EXPECT_EQ(kl::read_server_address(std::nullopt, folder_ / "absent", kDefault)->href(),
            "https://default.example/");

  // A folder in the file's place cannot be read as a file.
  fs::remove(folder_ / "server.url");
  fs::create_directory(folder_ / "server.url");
  EXPECT_EQ(read(std::nullopt), "https://default.example/");
  fs::remove(folder_ / "server.url");

  write_file("https://file.example/");
#ifdef _WIN32
  // A file another program holds open without sharing it cannot be read.
  HANDLE held = CreateFileW((folder_ / "server.url").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read(std::nullopt), "https://default.example/");
  CloseHandle(held);
  EXPECT_EQ(read(std::nullopt), "https://file.example/");
#else
  // A file without read permission (root reads everything, so only checked otherwise).
  fs::permissions(folder_ / "server.url", fs::perms::none);
  if (geteuid() != 0) {
    EXPECT_EQ(read(std::nullopt), "https://default.example/");
  }
#endif
}

TEST_F(ServerAddress, APipeOrADeviceInTheFilesPlaceIsNotRead) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows folder holds no FIFO and no link to an endless device: named pipes "
                  "live only under \\\\.\\pipe\\ and devices only in the device namespace";
#else
  // A pipe is not read (nothing would ever write to it).
  kl::LogCapture log;
  ASSERT_EQ(mkfifo((folder_ / "server.url").c_str(), 0600), 0);
  EXPECT_EQ(read(std::nullopt), "https://default.example/");
  fs::remove(folder_ / "server.url");
  // A file that never ends: /dev/zero is no regular file, passed over too.
  ASSERT_EQ(symlink("/dev/zero", (folder_ / "server.url").c_str()), 0);
  EXPECT_EQ(read(std::nullopt), "https://default.example/");
  // Each is said.
  const std::string line =
      "the server address kept here is not used: server.url is not a regular file";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
#endif
}

TEST_F(ServerAddress, LongerFileIsUnusableAndOnlyItsStartIsRead) {
  const std::string address = "https://file.example/";
  const std::string expected =
      "fails: server.url is not a usable address: " + (folder_ / "server.url").string() +
      " (the file is longer than 8192 bytes)";
  write_file(address + std::string(kl::server_file_limit + 1 - address.size(), ' '));
  EXPECT_EQ(read(std::nullopt), expected);
  // The variable still comes first.
  EXPECT_EQ(read("https://env.example/"), "https://env.example/");
}

TEST_F(ServerAddress, BadDefaultFails) {
  auto url = kl::read_server_address(std::nullopt, std::nullopt, "not an address");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(),
            "PLATFORM_SERVER is not a usable address: not an address (relative URL without a "
            "base)");
}

#ifdef _WIN32
// The process's environment, which the system's calls read (the C runtime keeps a copy of its own).
TEST(PlatformServerEnvironment, ReadsTheValueAsUtf8) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"PLATFORM_SERVER", nullptr) ||
              GetLastError() == ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(kl::platform_server_from_environment(), std::nullopt);
  ASSERT_TRUE(SetEnvironmentVariableW(L"PLATFORM_SERVER", L""));
  EXPECT_EQ(kl::platform_server_from_environment(), std::optional<std::string>(""));
  // Windows keeps the value as UTF-16: an unpaired surrogate arrives as U+FFFD, the rest as it is.
  ASSERT_TRUE(SetEnvironmentVariableW(L"PLATFORM_SERVER", L" https://x.example/\xD800\x00E9 "));
  EXPECT_EQ(kl::platform_server_from_environment(),
            std::optional<std::string>(" https://x.example/\xEF\xBF\xBD\xC3\xA9 "));
  SetEnvironmentVariableW(L"PLATFORM_SERVER", nullptr);
}
#else
TEST(PlatformServerEnvironment, ReadsTheRawValue) {
  const char* saved = getenv("PLATFORM_SERVER");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;

  ASSERT_EQ(unsetenv("PLATFORM_SERVER"), 0);
  EXPECT_EQ(kl::platform_server_from_environment(), std::nullopt);
  ASSERT_EQ(setenv("PLATFORM_SERVER", "", 1), 0);
  EXPECT_EQ(kl::platform_server_from_environment(), std::optional<std::string>(""));
  ASSERT_EQ(setenv("PLATFORM_SERVER", " https://x.example/\xFF ", 1), 0);
  EXPECT_EQ(kl::platform_server_from_environment(),
            std::optional<std::string>(" https://x.example/\xFF "));

  if (previous) {
    setenv("PLATFORM_SERVER", previous->c_str(), 1);
  } else {
    unsetenv("PLATFORM_SERVER");
  }
}
#endif

}  // namespace
