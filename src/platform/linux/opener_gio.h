#pragma once
#include "platform/opener.h"

namespace kl {

// GIO's default handlers, and the file manager's ShowItems over D-Bus.
class GioOpener final : public Opener {
 public:
  Result<void> open_address(const std::string& address) override;
  Result<void> open_path(const std::filesystem::path& file) override;
  Result<void> show_in_folder(const std::filesystem::path& file) override;
};

}  // namespace kl
