#pragma once
// Known folders that are whatever the test sets: none until set.
#include <filesystem>
#include <optional>

#include "platform/known_folders.h"

namespace kl::test_support {

class FixedFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> data, docs, dl;
  std::optional<std::filesystem::path> app_data() override { return data; }
  std::optional<std::filesystem::path> documents() override { return docs; }
  std::optional<std::filesystem::path> downloads() override { return dl; }
};

}  // namespace kl::test_support
