/*
 * Tests how a device identity and a MAC text are derived from a MachineInfo source.
 * identity_from_machine_id trims the id, lower-cases its ASCII letters and returns a 64-digit hex
 * digest, or nothing when the id is blank. mac_from_adapters formats the first usable adapter
 * address. device_identity and mac_text wrap these and keep their first answer for the whole
 * process, and CountingMachineInfo counts reads to show how often they asked.
 */
#include "services/device_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kl {
namespace {

using Addresses = std::vector<std::vector<std::uint8_t>>;

// Digest of "lumetra-machine:0123456789abcdef0123456789abcdef", computed with sha256sum.
const std::string reference_identity =
    "dc85b687ea4ad17bf4c1ce03eb181dde14e0d4f2739856e93b286673d1bc094e";

// Returns whatever id and addresses a test stores; the counters are atomic because several threads
// may call machine_id at once.
class CountingMachineInfo final : public MachineInfo {
 public:
  std::optional<std::string> machine_id() override {
    ++id_reads;
    return id;
  }
  Addresses adapter_addresses() override {
    ++adapter_reads;
    return addresses;
  }
  std::optional<std::string> id;
  Addresses addresses;
  std::atomic<int> id_reads = 0;
  std::atomic<int> adapter_reads = 0;
};

// Every variant must hash like the bare lower-case id: spaces, tabs, line endings and the
// non-ASCII bytes framing the last value are trimmed from both ends, and upper-case hex letters
// are folded first.
TEST(DeviceIdentity, TrimsAndLowerCasesTheMachineId) {
  for (const std::string raw :
       {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef\n",
        "  0123456789ABCDEF0123456789abcdef \r\n", "\t0123456789AbCdEf0123456789ABCDEF",
        "\xE2\x80\x83"
        "0123456789abcdef0123456789abcdef\xC2\xA0"}) {
    EXPECT_EQ(identity_from_machine_id(raw), reference_identity) << raw;
  }
}

// The inputs differ only in the case of their non-ASCII first letter, which is not folded, so the
// digests differ; the ASCII B is lowered in both.
TEST(DeviceIdentity, OnlyAsciiLettersAreLowerCased) {
  // Digests of "lumetra-machine:" with "äb" and with "Äb", computed with sha256sum.
  EXPECT_EQ(identity_from_machine_id("\xC3\xA4"
                                     "B"),
            "57b1c3b6aa9eb219f8d1fb60c8f3b7d51bd2964f86ed1053364e8a1266251896");
  EXPECT_EQ(identity_from_machine_id("\xC3\x84"
                                     "B"),
            "11e46ff5e3dcf6283da911b5fbcac1343c3303be1f40b2fb6227496422d1f869");
}

// White space alone trims to nothing and gives no identity at all.
TEST(DeviceIdentity, EmptyIdGivesNone) {
  for (const std::string raw : {"", " ", "\n", " \t\r\n\xC2\xA0"})
    EXPECT_EQ(identity_from_machine_id(raw), std::nullopt) << raw;
}

// Any non-blank input, bytes that are not UTF-8 and a 5000-byte id included, yields exactly 64
// characters from 0-9a-f.
TEST(DeviceIdentity, AlwaysSixtyFourLowercaseHexDigits) {
  for (const std::string& raw :
       {std::string("x"), std::string("\xFF\xFE"), std::string(5000, 'q')}) {
    const auto identity = identity_from_machine_id(raw);
    ASSERT_TRUE(identity) << raw;
    EXPECT_EQ(identity->size(), 64u);
    EXPECT_EQ(identity->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // One exact value is pinned, so a change in the prefix, the folding or the hash fails here and
  // not only a change in format.
  EXPECT_EQ(identity_from_machine_id("X"),
            "ba2c46c4d4bb2e3845dfa631860cc7fa1107ec14f746052c674e85386e9018af");
}

// The walk skips all-zero and empty addresses and takes the first other one; a group address, such
// as one starting 01, ends it with nothing even when a usable one follows. Only six bytes count,
// and shorter addresses are padded with zero bytes.
TEST(MacText, FirstAdapterWithANonZeroAddress) {
  const struct {
    const char* what;
    Addresses adapters;
    std::optional<std::string> mac;
  } cases[] = {
      {"one adapter", {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}, "00:1a:2b:3c:4d:5e"},
      {"zero addresses skipped",
       {{0, 0, 0, 0, 0, 0}, {}, {0, 0, 0, 0}, {0xa4, 0xbb, 0x6d, 0x01, 0xff, 0x10}},
       "a4:bb:6d:01:ff:10"},
      {"first usable wins",
       {{0x02, 0x42, 0xac, 0x11, 0x00, 0x02}, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
       "02:42:ac:11:00:02"},
      {"group address ends the walk",
       {{0, 0, 0, 0, 0, 0}, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x52, 0x54, 0, 1, 2, 3}},
       std::nullopt},
      {"only the first six bytes count",
       {{0, 0, 0, 0, 0, 0, 0xff, 0xff}, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
       "10:20:30:40:50:60"},
      {"short address padded", {{0xc0, 0xa8, 0x01, 0x02}}, "c0:a8:01:02:00:00"},
      {"all zero", {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}, std::nullopt},
      {"no adapters", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac_from_adapters(c.adapters), c.mac) << c.what;
    if (c.mac) {
      // Six bytes of two hex digits each with five colons between: 6 * 2 + 5 = 17.
      EXPECT_EQ(c.mac->size(), 17u);
    }
  }
}

// Each cached accessor is exercised by one test only: a test process computes it once.
TEST(DeviceIdentity, ComputedOnceAcrossThreadsAndKept) {
  CountingMachineInfo info;
  info.id = "0123456789ABCDEF0123456789abcdef\n";
  std::vector<std::optional<std::string>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and seen is never resized, so the captured reference
  // stays valid without a lock.
  for (auto& slot : seen) threads.emplace_back([&] { slot = device_identity(info); });
  for (auto& thread : threads) thread.join();
  for (const auto& value : seen) EXPECT_EQ(value, reference_identity);
  // One read means all eight threads got a single computed value.
  EXPECT_EQ(info.id_reads, 1);

  CountingMachineInfo changed;
  changed.id = "something else";
  // The kept value returns without the new source being read, which is why no other test may call
  // device_identity.
  EXPECT_EQ(device_identity(changed), reference_identity);
  EXPECT_EQ(changed.id_reads, 0);
}

TEST(MacText, AbsentValueIsKeptToo) {
  CountingMachineInfo info;
  info.addresses = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};
  // Only a group address gives nullopt; that absent answer is kept, so the usable address set next
  // is never read.
  EXPECT_EQ(mac_text(info), std::nullopt);
  info.addresses = {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
  EXPECT_EQ(mac_text(info), std::nullopt);
  EXPECT_EQ(info.adapter_reads, 1);
}

}  // namespace
}  // namespace kl
