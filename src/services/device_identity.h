#pragma once
// The machine's device identity (a digest of its machine id, never the id itself) and the MAC
// address of a network adapter, as told to the broker's page. Neither is ever logged or written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine_info.h"

namespace kl {

// SHA-256 of "lumetra-machine:" and the id trimmed and with A-Z lower-cased, as 64 lowercase hex
// digits; absent for an id that is empty once trimmed.
[[nodiscard]] std::optional<std::string> identity_from_machine_id(std::string_view raw);

// The first adapter with a non-zero byte among its first six gives the MAC text (six bytes as
// lowercase hex joined by ":"); none when there is no such adapter or when its address is a group
// address (lowest bit of the first byte set); later adapters are then not looked at. Addresses
// shorter than six bytes count as padded with zero bytes.
[[nodiscard]] std::optional<std::string> mac_from_adapters(
    const std::vector<std::vector<std::uint8_t>>& addresses);

// Computed on first use, once per process and safely across threads, then kept unchanged (an
// absent value too); later calls do not look at `info`.
[[nodiscard]] std::optional<std::string> device_identity(MachineInfo& info);
[[nodiscard]] std::optional<std::string> mac_text(MachineInfo& info);

}  // namespace kl
