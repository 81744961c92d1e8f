// The opener's scheme filter, kept above the backends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/opener.h"

namespace kl {
namespace {

// Keeps every address that gets past the filter in Opener::open_address, in the order given. Paths
// and folders are not filtered here, so those two backends answer success and do nothing.
class RecordingOpener final : public Opener {
 public:
  std::vector<std::string> handed;

 protected:
  Result<void> open_address_impl(const std::string& address) override {
    handed.push_back(address);
    return {};
  }
  Result<void> open_path_impl(const std::filesystem::path&) override { return {}; }
  Result<void> show_in_folder_impl(const std::filesystem::path&) override { return {}; }
};

TEST(OpenerRules, OnlyWebMailAndPhoneAddressesReachTheBackend) {
  RecordingOpener opener;
  const std::vector<std::string> handed = {"https://broker.example/help", "HTTP://a.example/",
                                           "mailto:desk@broker.example", "tel:+4930123"};
  for (const auto& address : handed) EXPECT_TRUE(opener.open_address(address).ok()) << address;
  EXPECT_EQ(opener.handed, handed);

  // Emptied so that the check at the end sees only what the refused addresses left.
  opener.handed.clear();
  for (const std::string address :
       {"file:///etc/passwd", "javascript:alert(1)", "kestia://localhost/index.html",
        "no scheme here", "smb://share/x", ""}) {
    const auto refused = opener.open_address(address);
    ASSERT_FALSE(refused.ok()) << address;
    // The refusal repeats the address as given, even the empty one.
    EXPECT_EQ(refused.error(), "this address is not handed to other programs: " + address);
  }
  EXPECT_TRUE(opener.handed.empty());
}

}  // namespace
}  // namespace kl
