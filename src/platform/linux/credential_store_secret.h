#pragma once
#include "platform/credential_store.h"
#include "platform/services.h"

namespace kl {

// The Secret Service (libsecret): one item per entry in the default collection, found by its
// target attribute alone, whatever schema wrote it. Every operation first makes sure the
// collection is unlocked, because a search in a locked collection finds nothing and would read as
// "no such entry".
//
// Only libsecret's asynchronous calls are used: an operation waits for the service (and for the
// user at an unlock prompt) on the GLib main context of the thread that asks, which goes on
// meanwhile, and answers from there.
class SecretServiceStore final : public CredentialStore {
 public:
  // Items are written with the schema "{identifier}.Credential" and the label "{product name}
  // sign-in for {user}".
  explicit SecretServiceStore(AppNames names);

 protected:
  void read_impl(const std::string& target, StoreAnswer<std::optional<std::string>> done) override;
  void write_impl(const CredentialEntry& entry, const std::string& secret,
                  StoreAnswer<void> done) override;
  void remove_impl(const std::string& target, StoreAnswer<Removed> done) override;

 private:
  AppNames names_;
};

}  // namespace kl
