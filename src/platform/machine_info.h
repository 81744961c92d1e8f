#pragma once
// What the system tells about the machine: the raw machine id and the network adapters.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kl {

class MachineInfo {
 public:
  virtual ~MachineInfo() = default;
  // The machine id text as stored, untrimmed; absent when it cannot be read.
  virtual std::optional<std::string> machine_id() = 0;
  // The physical address of each network adapter, in the order the system lists them; empty when
  // the adapters cannot be listed.
  virtual std::vector<std::vector<std::uint8_t>> adapter_addresses() = 0;
};

}  // namespace kl
