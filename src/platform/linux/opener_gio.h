#pragma once
#include "platform/opener.h"

namespace kl {

// GIO's default handlers, and the file manager's ShowItems over D-Bus.
class GioOpener final : public Opener {
 protected:
  Result<void> open_address_impl(const std::string& address) override;
  Result<void> open_path_impl(const std::filesystem::path& file) override;
  Result<void> show_in_folder_impl(const std::filesystem::path& file) override;
};

}  // namespace kl
