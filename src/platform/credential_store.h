#pragma once
// The system's credential store: named secrets kept for the user outside the shell's own files.
// An entry is found by its target name alone ("{user}.{service}"); service and user are written
// beside it. "No such entry" is an answer, never a failure.
//
// Every operation answers once through the function it is given, on the thread that asked (the
// window thread), before or after it returns. A store that waits for the system (an unlock
// prompt, say) answers when that is over and never holds the asking thread meanwhile.
//
// The public operations are not virtual: the store's limits and the sentences pages read are
// kept here, once; a backend's `*_impl` hook carries the entry and reports its failures by kind.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/result.h"

namespace kl {

struct CredentialEntry {
  std::string target;
  std::string service;
  std::string user;
};

enum class Removed { done, no_such_entry };

// The store's limits on every system (the strictest system's), in UTF-16 code units.
inline constexpr std::size_t kCredentialUserLimit = 513;
inline constexpr std::size_t kCredentialTargetLimit = 32767;
inline constexpr std::size_t kCredentialSecretByteLimit = 2560;  // bytes of UTF-16

// Number of UTF-16 code units of UTF-8 text.
[[nodiscard]] std::size_t utf16_length(std::string_view text);
// "Attribute '{attribute}' is longer than platform limit of {limit} chars".
[[nodiscard]] std::string attribute_too_long(std::string_view attribute, std::size_t limit);
// The entry of a service and user, with the store's limits tested (user at most 513 UTF-16 code
// units, target 1 to 32767).
[[nodiscard]] Result<CredentialEntry> make_credential_entry(std::string_view service,
                                                            std::string_view user);
// The stored text must fit in 2560 bytes of UTF-16.
[[nodiscard]] Result<void> check_secret_limit(std::string_view secret);

// How a backend's operation failed; the sentence a page reads is made from it here.
enum class StoreFault {
  unreachable,  // the store could not be reached or stays locked: "Couldn't access platform
                // secure storage: {text}"
  refused,      // the store answered with a failure: "Platform secure storage failure: {text}"
  not_text,     // the secret is not text: "Data is not UTF-8 encoded"
  worded,       // the text is the sentence itself (a limit of the backend's own)
};
struct StoreFailure {
  StoreFault kind = StoreFault::refused;
  std::string text;
};
template <class T>
using StoreResult = Result<T, StoreFailure>;
template <class T>
using StoreAnswer = std::function<void(StoreResult<T>)>;

// The sentence a page reads for a backend's failure.
[[nodiscard]] Failure store_sentence(const StoreFailure& failure);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret text of the entry with this target; absent when there is no such entry.
  void read(const std::string& target, Completion<std::optional<std::string>> done);
  // Creates the entry or replaces the one with the same target.
  void write(const CredentialEntry& entry, const std::string& secret, Completion<void> done);
  void remove(const std::string& target, Completion<Removed> done);

 protected:
  // A target, entry and secret within the limits. Each answers once, as the operation does.
  virtual void read_impl(const std::string& target,
                         StoreAnswer<std::optional<std::string>> done) = 0;
  virtual void write_impl(const CredentialEntry& entry, const std::string& secret,
                          StoreAnswer<void> done) = 0;
  virtual void remove_impl(const std::string& target, StoreAnswer<Removed> done) = 0;
};

}  // namespace kl
