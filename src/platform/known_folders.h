#pragma once
// The user's folders the shell reads and writes.
#include <filesystem>
#include <optional>

namespace kl {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The application data folder (on Linux $XDG_DATA_HOME/com.platform.terminal); absent when the
  // user's data folder cannot be determined. Not created here.
  virtual std::optional<std::filesystem::path> app_data() = 0;
  // The folder the web engine keeps its cache in beside the shell's own (on Linux
  // $XDG_CACHE_HOME/com.platform.terminal); absent where there is none apart from the data
  // folder. Not created here.
  virtual std::optional<std::filesystem::path> app_cache() { return std::nullopt; }
  // The user's Documents and Downloads folders; either may be absent.
  virtual std::optional<std::filesystem::path> documents() = 0;
  virtual std::optional<std::filesystem::path> downloads() = 0;
};

}  // namespace kl
