// The Credential Manager: one generic credential per entry, found by its target name, its secret
// the stored text as UTF-16 little-endian code units without a terminating zero. Its calls return
// at once (it never prompts), so each operation answers before it returns.
#include <windows.h>
// After windows.h:
#include <wincred.h>

#include <cstring>

#include "platform/windows/backends.h"
#include "platform/windows/wide_text.h"

namespace kl::windows {
namespace {

// The limits on the target, the user and the secret are the interface's (CredentialStore keeps
// them; they are CRED_MAX_GENERIC_TARGET_NAME_LENGTH, CRED_MAX_USERNAME_LENGTH and
// CRED_MAX_CREDENTIAL_BLOB_SIZE of Windows 10). The comment is this store's own.
constexpr std::size_t comment_limit = 256;  // CRED_MAX_STRING_LENGTH

// The store's failures name the error as the system's header does.
std::string system_error(DWORD code) {
  switch (code) {
    case ERROR_NO_SUCH_LOGON_SESSION:
      return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case ERROR_NOT_FOUND:
      return "Windows ERROR_NOT_FOUND";
    case ERROR_BAD_USERNAME:
      return "Windows ERROR_BAD_USERNAME";
    case ERROR_INVALID_FLAGS:
      return "Windows ERROR_INVALID_FLAGS";
    case ERROR_INVALID_PARAMETER:
      return "Windows ERROR_INVALID_PARAMETER";
    default:
      return "Windows error code " + std::to_string(code);
  }
}

StoreFailure store_failure(DWORD code) {
  return StoreFailure{
      code == ERROR_NO_SUCH_LOGON_SESSION ? StoreFault::unreachable : StoreFault::refused,
      system_error(code)};
}

struct CredentialFree {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};

class CredentialManagerStore final : public CredentialStore {
 public:
  explicit CredentialManagerStore(std::string product_name)
      : comment_(widen(product_name + " sign-in")) {}

 protected:
  void read_impl(const std::string& target, StoreAnswer<std::optional<std::string>> done) override {
    done(read_now(target));
  }
  void write_impl(const CredentialEntry& entry, const std::string& secret,
                  StoreAnswer<void> done) override {
    done(write_now(entry, secret));
  }
  void remove_impl(const std::string& target, StoreAnswer<Removed> done) override {
    done(remove_now(target));
  }

 private:
  StoreResult<std::optional<std::string>> read_now(const std::string& target) {
    const std::wstring name = widen(target);
    CREDENTIALW* found = nullptr;
    if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>{};
      return store_failure(code);
    }
    const std::unique_ptr<CREDENTIALW, CredentialFree> owned(found);
    const DWORD size = found->CredentialBlobSize;
    if (size % 2 != 0) return StoreFailure{StoreFault::not_text, {}};
    std::wstring units(size / 2, L'\0');
    if (size) std::memcpy(units.data(), found->CredentialBlob, size);
    auto text = narrow_strict(units);
    if (!text) return StoreFailure{StoreFault::not_text, {}};
    return std::optional<std::string>{std::move(*text)};
  }

  StoreResult<void> write_now(const CredentialEntry& entry, const std::string& secret) {
    std::wstring name = widen(entry.target);
    std::wstring user = widen(entry.user);
    if (comment_.size() > comment_limit)
      return StoreFailure{StoreFault::worded, attribute_too_long("comment", comment_limit)};
    std::wstring blob = widen(secret);

    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.Comment = comment_.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * 2);
    credential.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = nullptr;
    credential.UserName = user.data();
    const bool written = CredWriteW(&credential, 0);
    const DWORD code = GetLastError();
    SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    if (!written) return store_failure(code);
    return {};
  }

  StoreResult<Removed> remove_now(const std::string& target) {
    if (CredDeleteW(widen(target).c_str(), CRED_TYPE_GENERIC, 0)) return Removed::done;
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return Removed::no_such_entry;
    return store_failure(code);
  }

  std::wstring comment_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store(const std::string& product_name) {
  return std::make_unique<CredentialManagerStore>(product_name);
}

}  // namespace kl::windows
