#pragma once
// A test double with the system credential store's behaviour: entries found by target alone, a
// write replacing the entry of the same target, "no such entry" as an answer, and a secret that
// is not UTF-8 failing to read. Failures can be injected per operation and target.
//
// Operations answer at once, or, with `defer` set, only when the test calls `answer_next` (the
// change itself is made at once either way), as a store waiting for the user would.
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/credential_store.h"

namespace kl::test {

class MemoryCredentialStore final : public CredentialStore {
 public:
  struct Stored {
    std::string service;
    std::string user;
    std::string secret;
  };

  // Gives the oldest held-back answer; false when none is waiting.
  bool answer_next() {
    if (deferred.empty()) return false;
    auto next = std::move(deferred.front());
    deferred.pop_front();
    next();
    return true;
  }

  // Puts an entry in place without counting it as a write.
  void put(const std::string& service, const std::string& user, const std::string& secret) {
    entries[user + "." + service] = Stored{service, user, secret};
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> names;
    for (const auto& [target, stored] : entries) names.push_back(target);
    return names;
  }

  std::map<std::string, Stored> entries;
  // Keyed by target; the key "*" fails every target. The text is what the page reads.
  std::map<std::string, std::string> read_failures;
  std::map<std::string, std::string> write_failures;
  std::map<std::string, std::string> remove_failures;
  int reads = 0;
  int writes = 0;
  int removes = 0;
  bool defer = false;
  std::deque<std::function<void()>> deferred;

 protected:
  void read_impl(const std::string& target, StoreAnswer<std::optional<std::string>> done) override {
    answer(std::move(done), read_now(target));
  }
  void write_impl(const CredentialEntry& entry, const std::string& secret,
                  StoreAnswer<void> done) override {
    answer(std::move(done), write_now(entry, secret));
  }
  void remove_impl(const std::string& target, StoreAnswer<Removed> done) override {
    answer(std::move(done), remove_now(target));
  }

 private:
  StoreResult<std::optional<std::string>> read_now(const std::string& target) {
    ++reads;
    if (auto text = injected(read_failures, target)) return StoreFailure{StoreFault::worded, *text};
    const auto found = entries.find(target);
    if (found == entries.end()) return std::optional<std::string>{};
    if (!is_valid_utf8(found->second.secret)) return StoreFailure{StoreFault::not_text, {}};
    return std::optional<std::string>{found->second.secret};
  }

  StoreResult<void> write_now(const CredentialEntry& entry, const std::string& secret) {
    ++writes;
    if (auto text = injected(write_failures, entry.target))
      return StoreFailure{StoreFault::worded, *text};
    entries[entry.target] = Stored{entry.service, entry.user, secret};
    return {};
  }

  StoreResult<Removed> remove_now(const std::string& target) {
    ++removes;
    if (auto text = injected(remove_failures, target))
      return StoreFailure{StoreFault::worded, *text};
    return entries.erase(target) ? Removed::done : Removed::no_such_entry;
  }

  template <class T>
  void answer(StoreAnswer<T> done, StoreResult<T> result) {
    if (!defer) return done(std::move(result));
    deferred.push_back([done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }

  static std::optional<std::string> injected(const std::map<std::string, std::string>& failures,
                                             const std::string& target) {
    if (auto hit = failures.find(target); hit != failures.end()) return hit->second;
    if (auto any = failures.find("*"); any != failures.end()) return any->second;
    return std::nullopt;
  }
};

}  // namespace kl::test
