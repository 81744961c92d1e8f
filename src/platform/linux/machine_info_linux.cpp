/*
 * Reads the machine id file as raw text and lists the link-layer address of each network interface
 * that getifaddrs reports. Both calls are independent and keep no state but the file path.
 */
#include "platform/linux/machine_info_linux.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kl {

LinuxMachineInfo::LinuxMachineInfo(std::filesystem::path machine_id_file)
    : machine_id_file_(std::move(machine_id_file)) {}

std::optional<std::string> LinuxMachineInfo::machine_id() {
  std::ifstream file(machine_id_file_, std::ios::binary);
  if (!file) return std::nullopt;
  // The file holds 33 bytes; anything far larger is not a machine id.
  constexpr std::size_t most = 4096;
  // One byte past the limit is read, so a longer file shows as a gcount above 4096 and is refused.
  // The text is returned as read, untrimmed.
  std::string text(most + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad() || static_cast<std::size_t>(file.gcount()) > most) return std::nullopt;
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

std::vector<std::vector<std::uint8_t>> LinuxMachineInfo::adapter_addresses() {
  std::vector<std::vector<std::uint8_t>> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  // Each interface has one AF_PACKET entry, in interface-index order, before its IP addresses.
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // sll_halen is capped at the 8-byte sll_addr array. A 6-byte Ethernet address gives a 6-byte
    // entry, and an interface whose halen is 0 gives an empty one.
    const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    addresses.emplace_back(link->sll_addr, link->sll_addr + length);
  }
  freeifaddrs(list);
  return addresses;
}

}  // namespace kl
