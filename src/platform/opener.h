#pragma once
// The system opener: hands an address or a file to the user's default handler, and shows a file
// selected in its folder. The public operations are not virtual: the scheme filter is kept here,
// once, and a backend's `*_impl` hook only hands over what passed it.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace kl {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an address with the user's default browser or handler. Only http, https, mailto and tel
  // addresses are ever handed over; any other fails with "this address is not handed to other
  // programs: {address}".
  [[nodiscard]] Result<void> open_address(const std::string& address);
  // Opens a file with its default program.
  [[nodiscard]] Result<void> open_path(const std::filesystem::path& file);
  // Shows a file selected in its folder, in the user's file manager.
  [[nodiscard]] Result<void> show_in_folder(const std::filesystem::path& file);

 protected:
  // An address whose scheme passed the filter.
  [[nodiscard]] virtual Result<void> open_address_impl(const std::string& address) = 0;
  [[nodiscard]] virtual Result<void> open_path_impl(const std::filesystem::path& file) = 0;
  [[nodiscard]] virtual Result<void> show_in_folder_impl(const std::filesystem::path& file) = 0;
};

// The schemes that may ever reach the system's default handler.
bool opener_accepts_scheme(const std::string& scheme);

}  // namespace kl
