#pragma once
#include <string>

#include "platform/known_folders.h"

namespace kl {

// The XDG base and user directories, as GLib reads them.
//  - app data: $XDG_DATA_HOME (default ~/.local/share) joined with the application identifier.
//  - app cache: $XDG_CACHE_HOME (default ~/.cache) joined with the identifier, which the web
//    engine keeps its cache under (the program's name is the identifier).
//  - Documents, Downloads: the user-dirs.dirs entries; without an entry, xdg-user-dirs' own
//    defaults ~/Documents and ~/Downloads. A folder counts as missing when it is not an existing
//    folder (the shell makes only its own folders inside the user's, never the user's own) or
//    when its entry names the home folder itself, which is how xdg-user-dirs marks a folder the
//    user turned off.
class XdgKnownFolders final : public KnownFolders {
 public:
  explicit XdgKnownFolders(std::string identifier) : identifier_(std::move(identifier)) {}
  std::optional<std::filesystem::path> app_data() override;
  std::optional<std::filesystem::path> app_cache() override;
  std::optional<std::filesystem::path> documents() override;
  std::optional<std::filesystem::path> downloads() override;

 private:
  std::string identifier_;
};

}  // namespace kl
