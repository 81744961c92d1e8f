#pragma once
#include <filesystem>

#include "platform/machine_info.h"

namespace kl {

// /etc/machine-id (another file for tests) and the link-layer entries of getifaddrs.
class LinuxMachineInfo final : public MachineInfo {
 public:
  explicit LinuxMachineInfo(std::filesystem::path machine_id_file = "/etc/machine-id");
  std::optional<std::string> machine_id() override;
  std::vector<std::vector<std::uint8_t>> adapter_addresses() override;

 private:
  std::filesystem::path machine_id_file_;
};

}  // namespace kl
