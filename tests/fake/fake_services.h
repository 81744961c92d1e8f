/*
 * Builds a PlatformServices bundle in which the app-data folder is whatever the test passes and
 * the other folders are absent. The opener and notifier record their requests instead of acting,
 * the machine reports nothing, and HTTP and zip reads fail. FakeServices fills every field of the
 * bundle and keeps pointers to the recording fakes. After the shell has run its commands through
 * the bundle, a test reads opener->opened, notifier->shown and http->asked.
 */
#pragma once
// In-memory stand-ins for the OS services the shell's commands use, for tests that assemble the
// shell on the fake host. A test tool only.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../unit/services/memory_credential_store.h"
#include "platform/services.h"

namespace kl::fake {

class FakeFolders final : public KnownFolders {
 public:
  // With nullopt, app_data() also answers nullopt, so a test can assemble the shell with no data
  // folder at all.
  explicit FakeFolders(std::optional<std::filesystem::path> data) : data_(std::move(data)) {}
  std::optional<std::filesystem::path> app_data() override { return data_; }
  std::optional<std::filesystem::path> documents() override { return std::nullopt; }
  std::optional<std::filesystem::path> downloads() override { return std::nullopt; }

 private:
  std::optional<std::filesystem::path> data_;
};

class FakeOpener final : public Opener {
 public:
  // Addresses and file paths in call order; open_path and show_in_folder both append the path's
  // string, so an entry does not tell which call made it.
  std::vector<std::string> opened;
  Result<void> open_address(const std::string& address) override {
    opened.push_back(address);
    return {};
  }
  Result<void> open_path(const std::filesystem::path& file) override {
    opened.push_back(file.string());
    return {};
  }
  Result<void> show_in_folder(const std::filesystem::path& file) override {
    opened.push_back(file.string());
    return {};
  }
};

class FakeNotifier final : public Notifier {
 public:
  std::vector<std::pair<std::string, std::string>> shown;
  Result<void> show(const std::string& title, const std::string& body) override {
    shown.emplace_back(title, body);
    return {};
  }
};

class FakeMachine final : public MachineInfo {
 public:
  // No machine id and an empty list of adapter addresses.
  std::optional<std::string> machine_id() override { return std::nullopt; }
  std::vector<std::vector<std::uint8_t>> adapter_addresses() override { return {}; }
};

// No network in these tests: every request fails, and is counted.
class FakeHttp final : public HttpClient {
 public:
  std::vector<std::string> asked;

 protected:
  Result<HttpHead> get_impl(const HttpGet& request, const HeadSeen&, const BodyPiece&) override {
    asked.push_back(request.address);
    return fail("no network in this test");
  }
};

class FakeZip final : public ZipReader {
 public:
  Result<std::vector<std::string>> entry_names(std::string_view) const override {
    return fail("no archives in this test");
  }
  Result<std::string> read_entry(std::string_view, std::size_t) const override {
    return fail("no archives in this test");
  }
};

// The whole bundle; the raw pointers stay valid while the bundle's owner lives.
struct FakeServices {
  std::unique_ptr<PlatformServices> bundle = std::make_unique<PlatformServices>();
  FakeOpener* opener = nullptr;
  FakeNotifier* notifier = nullptr;
  FakeHttp* http = nullptr;

  explicit FakeServices(std::optional<std::filesystem::path> data) {
    bundle->folders = std::make_unique<FakeFolders>(std::move(data));
    // Each pointer is taken with get() before the unique_ptr is moved into the bundle, because the
    // local is empty after the move.
    auto made_opener = std::make_unique<FakeOpener>();
    opener = made_opener.get();
    bundle->opener = std::move(made_opener);
    bundle->credentials = std::make_unique<test::MemoryCredentialStore>();
    auto made_notifier = std::make_unique<FakeNotifier>();
    notifier = made_notifier.get();
    bundle->notifier = std::move(made_notifier);
    bundle->machine = std::make_unique<FakeMachine>();
    auto made_http = std::make_unique<FakeHttp>();
    http = made_http.get();
    bundle->http = std::move(made_http);
    bundle->zip = std::make_unique<FakeZip>();
  }
};

}  // namespace kl::fake
