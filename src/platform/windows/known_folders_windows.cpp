// The user's folders from the system's known folders (SHGetKnownFolderPath).
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

#include "platform/windows/backends.h"
#include "platform/windows/wide_text.h"

namespace kl::windows {
namespace {

namespace fs = std::filesystem;

// The folder as the system names it today; none when it has none. Not created here.
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* found = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &found);
  std::optional<fs::path> folder;
  if (SUCCEEDED(result) && found && *found) folder = fs::path(found);
  CoTaskMemFree(found);
  if (folder && !folder->is_absolute()) return std::nullopt;
  return folder;
}

// Documents and Downloads count only when they are there: a missing one is no place to save.
std::optional<fs::path> existing_folder(REFKNOWNFOLDERID id) {
  auto folder = known_folder(id);
  std::error_code error;
  if (!folder || !fs::is_directory(*folder, error)) return std::nullopt;
  return folder;
}

class WindowsKnownFolders final : public KnownFolders {
 public:
  explicit WindowsKnownFolders(std::string identifier) : identifier_(std::move(identifier)) {}
  std::optional<fs::path> app_data() override {
    auto roaming = known_folder(FOLDERID_RoamingAppData);
    if (!roaming) return std::nullopt;
    return *roaming / widen(identifier_);
  }
  std::optional<fs::path> documents() override { return existing_folder(FOLDERID_Documents); }
  std::optional<fs::path> downloads() override { return existing_folder(FOLDERID_Downloads); }

 private:
  std::string identifier_;
};

}  // namespace

std::unique_ptr<KnownFolders> make_known_folders(const std::string& identifier) {
  return std::make_unique<WindowsKnownFolders>(identifier);
}

}  // namespace kl::windows
