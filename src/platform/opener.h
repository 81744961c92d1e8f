#pragma once
// The system opener: hands an address or a file to the user's default handler, and shows a file
// selected in its folder.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace kl {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an address with the user's default browser or handler. Only http, https, mailto and tel
  // addresses are ever handed over; any other scheme is refused here.
  [[nodiscard]] virtual Result<void> open_address(const std::string& address) = 0;
  // Opens a file with its default program.
  [[nodiscard]] virtual Result<void> open_path(const std::filesystem::path& file) = 0;
  // Shows a file selected in its folder, in the user's file manager.
  [[nodiscard]] virtual Result<void> show_in_folder(const std::filesystem::path& file) = 0;
};

// The schemes that may ever reach the system's default handler.
bool opener_accepts_scheme(const std::string& scheme);

}  // namespace kl
