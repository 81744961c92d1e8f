#pragma once
// The system's credential store: named secrets kept for the user outside the shell's own files.
// An entry is found by its target name alone ("{user}.{service}"); service and user are written
// beside it. "No such entry" is an answer, never a failure.
//
// Every operation answers once through the function it is given, on the thread that asked (the
// window thread), before or after it returns. A store that waits for the system (an unlock
// prompt, say) answers when that is over and never holds the asking thread meanwhile.
#include <optional>
#include <string>

#include "core/async.h"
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
  virtual void read(const std::string& target, Completion<std::optional<std::string>> done) = 0;
  // Creates the entry or replaces the one with the same target.
  virtual void write(const CredentialEntry& entry, const std::string& secret,
                     Completion<void> done) = 0;
  virtual void remove(const std::string& target, Completion<Removed> done) = 0;
};

}  // namespace kl
