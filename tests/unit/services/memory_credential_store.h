#pragma once
// A test double with the system credential store's behaviour: entries found by target alone, a
// write replacing the entry of the same target, "no such entry" as an answer, and a secret that
// is not UTF-8 failing to read. Failures can be injected per operation and target.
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

  Result<std::optional<std::string>> read(const std::string& target) override {
    ++reads;
    if (auto text = injected(read_failures, target)) return fail(*text);
    const auto found = entries.find(target);
    if (found == entries.end()) return std::optional<std::string>{};
    if (!is_valid_utf8(found->second.secret)) return fail("Data is not UTF-8 encoded");
    return std::optional<std::string>{found->second.secret};
  }

  Result<void> write(const CredentialEntry& entry, const std::string& secret) override {
    ++writes;
    if (auto text = injected(write_failures, entry.target)) return fail(*text);
    entries[entry.target] = Stored{entry.service, entry.user, secret};
    return {};
  }

  Result<Removed> remove(const std::string& target) override {
    ++removes;
    if (auto text = injected(remove_failures, target)) return fail(*text);
    return entries.erase(target) ? Removed::done : Removed::no_such_entry;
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
  // Keyed by target; the key "*" fails every target.
  std::map<std::string, std::string> read_failures;
  std::map<std::string, std::string> write_failures;
  std::map<std::string, std::string> remove_failures;
  int reads = 0;
  int writes = 0;
  int removes = 0;

 private:
  static std::optional<std::string> injected(const std::map<std::string, std::string>& failures,
                                             const std::string& target) {
    if (auto hit = failures.find(target); hit != failures.end()) return hit->second;
    if (auto any = failures.find("*"); any != failures.end()) return any->second;
    return std::nullopt;
  }
};

}  // namespace kl::test
