#pragma once
// The system's credential store: named secrets kept for the user outside the shell's own files.
// An entry is found by its target name alone ("{user}.{service}"); service and user are written
// beside it. "No such entry" is an answer, never a failure.
#include <optional>
#include <string>

#include "core/result.h"

namespace kl {

struct CredentialEntry {
  std::string target;
  std::string service;
  std::string user;
};

enum class Removed { done, no_such_entry };

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret text of the entry with this target; absent when there is no such entry.
  [[nodiscard]] virtual Result<std::optional<std::string>> read(const std::string& target) = 0;
  // Creates the entry or replaces the one with the same target.
  [[nodiscard]] virtual Result<void> write(const CredentialEntry& entry,
                                           const std::string& secret) = 0;
  [[nodiscard]] virtual Result<Removed> remove(const std::string& target) = 0;
};

}  // namespace kl
