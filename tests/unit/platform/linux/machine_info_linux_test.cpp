/*
 * Tests LinuxMachineInfo against a fixture machine-id file, against throwaway files of edge-case
 * sizes and against the live /sys/class/net. The adapter test rebuilds the expected address list
 * from sysfs on its own and compares the result with it.
 */
#include "platform/linux/machine_info_linux.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "services/device_identity.h"

namespace kl {
namespace {

using Addresses = std::vector<std::vector<std::uint8_t>>;

// Digest of "lumetra-machine:0123456789abcdef0123456789abcdef", computed with sha256sum.
const std::string reference_identity =
    "dc85b687ea4ad17bf4c1ce03eb181dde14e0d4f2739856e93b286673d1bc094e";

TEST(LinuxMachineInfo, ReadsTheMachineIdFile) {
  LinuxMachineInfo fixture(KL_SOURCE_DIR "/tests/unit/platform/linux/data/machine-id");
  const auto raw = fixture.machine_id();
  ASSERT_TRUE(raw);
  // The raw text comes back with its upper-case letters and newline, yet the identity must equal
  // the digest of the lower-case form, so the derivation has to fold case and drop the newline.
  EXPECT_EQ(*raw, "0123456789ABCDEF0123456789abcdef\n");
  EXPECT_EQ(identity_from_machine_id(*raw), reference_identity);

  const auto folder = std::filesystem::path(testing::TempDir()) / "kl-machine-info";
  std::filesystem::create_directories(folder);
  {
    std::ofstream(folder / "empty");
    std::ofstream(folder / "huge") << std::string(100000, 'a');
  }
  // An empty file gives an empty string, while a 100000-byte file and a missing one both give
  // nullopt.
  EXPECT_EQ(LinuxMachineInfo(folder / "empty").machine_id(), "");
  EXPECT_EQ(LinuxMachineInfo(folder / "huge").machine_id(), std::nullopt);
  EXPECT_EQ(LinuxMachineInfo(folder / "missing").machine_id(), std::nullopt);
  std::filesystem::remove_all(folder);
}

// The adapter list, in the system's order, agrees with what sysfs tells of each interface.
TEST(LinuxMachineInfo, ListsAdaptersInInterfaceOrder) {
  const std::filesystem::path net = "/sys/class/net";
  if (!std::filesystem::exists(net)) GTEST_SKIP() << "no /sys/class/net here";
  std::vector<std::pair<unsigned, Addresses::value_type>> expected;
  for (const auto& interface : std::filesystem::directory_iterator(net)) {
    // if_nametoindex returns 0 for a name it cannot resolve; such interfaces, and those without a
    // readable address, are left out.
    const unsigned index = if_nametoindex(interface.path().filename().c_str());
    std::ifstream file(interface.path() / "address");
    std::string text;
    if (index == 0 || !std::getline(file, text)) continue;
    Addresses::value_type bytes;
    // Reads two hex digits at a time and steps over each colon: for "00:1a:2b", pos takes 0, 3 and
    // 6 and yields 0x00, 0x1a and 0x2b.
    for (std::size_t pos = 0; pos < text.size(); pos += 3)
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(pos, 2), nullptr, 16)));
    expected.emplace_back(index, bytes);
  }
  // Pairs sort by interface index first, which is the order adapter_addresses must match.
  std::sort(expected.begin(), expected.end());
  Addresses in_order;
  for (const auto& [index, bytes] : expected) in_order.push_back(bytes);

  LinuxMachineInfo system;
  EXPECT_EQ(system.adapter_addresses(), in_order);
  EXPECT_FALSE(in_order.empty());
}

}  // namespace
}  // namespace kl
