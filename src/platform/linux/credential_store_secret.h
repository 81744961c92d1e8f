#pragma once
#include "platform/credential_store.h"
#include "platform/services.h"

namespace kl {

// The Secret Service (libsecret): one item per entry in the default collection, found by its
// target. Every operation first makes sure the collection is unlocked, because a search in a
// locked collection finds nothing and would read as "no such entry".
class SecretServiceStore final : public CredentialStore {
 public:
  // Items carry the schema "{identifier}.Credential" and the label "{product name} sign-in for
  // {user}".
  explicit SecretServiceStore(AppNames names);
  Result<std::optional<std::string>> read(const std::string& target) override;
  Result<void> write(const CredentialEntry& entry, const std::string& secret) override;
  Result<Removed> remove(const std::string& target) override;

 private:
  AppNames names_;
};

}  // namespace kl
