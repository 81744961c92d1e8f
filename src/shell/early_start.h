#pragma once
// What start-up can settle before the host exists: the configured server, the trusted-server
// list (the configured server and the verified kept access points), and its measurement, which runs
// on a thread of its own while the host and the web engine start. The start-up sequence takes the
// results in its own order and waits for the measurement.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/result.h"
#include "platform/known_folders.h"
#include "server/access.h"
#include "server/reachability.h"

namespace kl {

class EarlyStart {
 public:
  // Reads the server address and, when it is usable, starts measuring the trusted servers.
  static std::shared_ptr<EarlyStart> begin(KnownFolders& folders);

  const Result<Url>& configured() const { return configured_; }
  const std::optional<std::filesystem::path>& data_folder() const { return data_folder_; }
  const std::vector<AccessPoint>& trusted() const { return trusted_; }
  // Blocks until the measurement is taken (at most about 3.4 s after begin()).
  Measurement measurement();
  // Whether the measurement is taken (measurement() would answer at once).
  bool measured();
  // `told` runs once the measurement is taken: on the measuring thread, or here at once when it
  // already is. One at a time; a later call replaces an earlier one that has not run.
  void when_measured(std::function<void()> told);

 private:
  explicit EarlyStart(Result<Url> configured) : configured_(std::move(configured)) {}

  Result<Url> configured_;
  std::optional<std::filesystem::path> data_folder_;
  std::vector<AccessPoint> trusted_;
  std::mutex lock_;
  std::condition_variable measured_;
  std::optional<Measurement> measurement_;
  std::function<void()> told_;
};

}  // namespace kl
