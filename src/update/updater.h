#pragma once
// The self-updater: asks the broker's server for its manifest, holds what it offers, downloads
// an offered update, checks its signature with the update key and starts the system's
// installer. The network and the operating system are reached only through the platform's
// HTTP client and installer interfaces; the decisions are those of check.h and install.h.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/url.h"
#include "platform/http_client.h"
#include "platform/zip_reader.h"
#include "update/check.h"
#include "update/install.h"
#include "update/offered.h"

namespace kl::update {

struct UpdaterSettings {
  std::string product_name;               // "Kestia Lumetra"
  Version running;                        // the running version
  std::optional<std::string> update_key;  // base64 of the minisign public-key file
  TargetSystem system = TargetSystem::linux_x86_64;
  InstallKind install_kind = InstallKind::unmarked;
  // Either check gives up after this long (connecting, sending and reading the reply).
  std::chrono::milliseconds check_limit{30000};
  // The largest download accepted (kLargestPackage; smaller in tests).
  std::uint64_t largest_package = kLargestPackage;
  // A download that receives nothing for this long fails (kind http_client), so a server that
  // stops sending cannot keep an installation running for ever.
  std::chrono::seconds download_stall_limit{60};
  // Between the install progress and starting the installer, so the page can show the step.
  std::chrono::milliseconds install_pause{900};
};

// An update check's outcome: nothing newer, an update, or a failure of a kind.
using CheckOutcome = UpdateResult<std::optional<Update>>;

// The installer written into its temporary folder, ready to start.
struct WrittenInstaller {
  PackageForm form = PackageForm::debian_package;
  std::filesystem::path folder;
  std::filesystem::path file;
  std::string version;
};

// Receives each progress object (JSON text) in the order they are made.
using ProgressSink = std::function<void(const std::string& progress_json)>;

class Updater {
 public:
  Updater(HttpClient& http, const ZipReader& zip, UpdaterSettings settings);

  Offered& offered() { return offered_; }
  // Stops the requests under way and every later one (the program is ending).
  void stop() { stopping_ = true; }
  const UpdaterSettings& settings() const { return settings_; }

  // One manifest request to the server's desktop/latest.json (nothing is sent unless it is
  // https), and what the reply means for the running copy. The reply is read up to
  // kLargestManifest, within the check limit.
  [[nodiscard]] CheckOutcome ask(const Url& server);

  // A check with its log lines ("update check: ..."): an update found is held. A server address
  // that cannot serve as a base for the manifest address fails with kind address and no log
  // line: the caller words that itself. The start-up check and the check by hand are the same.
  [[nodiscard]] CheckOutcome check(const Url& server);

  // The start of an installation: takes the installing flag and copies the held update, or
  // refuses with "An update is already being installed." or "There is no update to install."
  // (the flag is left as it was found). Accepted, it logs "update: installing version {v}".
  [[nodiscard]] Result<Update> accept_install();

  // The download, held whole in memory, with its download progress; then the signature check
  // with the update key. Nothing touches the disk. Its address must pass judge_download_address
  // with the trusted servers of this moment, or nothing is asked of anyone; a body longer than
  // the largest package fails as soon as it is announced or passes that size.
  [[nodiscard]] UpdateResult<std::string> download_and_verify(
      const Update& update, const std::vector<Url>& trusted_servers, const ProgressSink& progress);

  // After accept_install: download and verify (with the verify progress), the install progress,
  // the pause, then the installer written into a new temporary folder, whose own version must be
  // the one offered (judge_carried_version) or the folder goes again and nothing is installed.
  [[nodiscard]] UpdateResult<WrittenInstaller> prepare_install(
      const Update& update, const std::vector<Url>& trusted_servers, const ProgressSink& progress);

  // Starts the written installer (the caller has run the clean-up before exit). Success means
  // the process is to end now.
  [[nodiscard]] UpdateResult<void> start_installer(const WrittenInstaller& written);

  // A failure after acceptance: logs "update: {text}", removes the attempt's folder if it made
  // one, clears the installing flag, and gives the page's text (the install sentence, a blank
  // line, the failure's text).
  [[nodiscard]] std::string install_failed(const UpdateFailure& failure,
                                           const std::optional<std::filesystem::path>& folder);

  // Removes what earlier attempts left in the temporary folder (is_updater_folder_name), up to
  // 512 MiB each: folders this process made, and one an installer still works from, stay. A
  // folder that cannot be removed gives "update: an earlier installer's folder {path} could not
  // be removed: {error}". Run once at start, off the window thread.
  void remove_earlier_attempts();

 private:
  HttpClient& http_;
  const ZipReader& zip_;
  UpdaterSettings settings_;
  Offered offered_;
  std::atomic<bool> stopping_{false};
  // The folders this process's attempts made, so that removing earlier ones never takes them.
  std::mutex folders_lock_;
  std::vector<std::filesystem::path> made_here_;
};

}  // namespace kl::update
