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

// The store's own limits, tested before it is called, in UTF-16 code units.
constexpr std::size_t user_limit = 513;          // CRED_MAX_USERNAME_LENGTH
constexpr std::size_t target_limit = 32767;      // CRED_MAX_GENERIC_TARGET_NAME_LENGTH
constexpr std::size_t alias_limit = 256;         // CRED_MAX_STRING_LENGTH
constexpr std::size_t comment_limit = 256;       // CRED_MAX_STRING_LENGTH
constexpr std::size_t secret_byte_limit = 2560;  // CRED_MAX_CREDENTIAL_BLOB_SIZE on Windows 10

std::string too_long(const char* attribute, std::size_t limit) {
  return std::string("Attribute '") + attribute + "' is longer than platform limit of " +
         std::to_string(limit) + " chars";
}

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

Failure store_failure(DWORD code) {
  if (code == ERROR_NO_SUCH_LOGON_SESSION)
    return fail("Couldn't access platform secure storage: " + system_error(code));
  return fail("Platform secure storage failure: " + system_error(code));
}

Result<std::wstring> target_name(const std::string& target) {
  std::wstring wide = widen(target);
  if (wide.empty()) return fail("Attribute target is invalid: cannot be empty");
  if (wide.size() > target_limit) return fail(too_long("target", target_limit));
  return wide;
}

struct CredentialFree {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};

class CredentialManagerStore final : public CredentialStore {
 public:
  explicit CredentialManagerStore(std::string product_name)
      : comment_(widen(product_name + " sign-in")) {}

  void read(const std::string& target, Completion<std::optional<std::string>> done) override {
    done(read_now(target));
  }
  void write(const CredentialEntry& entry, const std::string& secret,
             Completion<void> done) override {
    done(write_now(entry, secret));
  }
  void remove(const std::string& target, Completion<Removed> done) override {
    done(remove_now(target));
  }

 private:
  Result<std::optional<std::string>> read_now(const std::string& target) {
    auto name = target_name(target);
    if (!name) return name.failure();
    CREDENTIALW* found = nullptr;
    if (!CredReadW(name->c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>{};
      return store_failure(code);
    }
    const std::unique_ptr<CREDENTIALW, CredentialFree> owned(found);
    const DWORD size = found->CredentialBlobSize;
    if (size % 2 != 0) return fail("Data is not UTF-8 encoded");
    std::wstring units(size / 2, L'\0');
    if (size) std::memcpy(units.data(), found->CredentialBlob, size);
    auto text = narrow_strict(units);
    if (!text) return fail("Data is not UTF-8 encoded");
    return std::optional<std::string>{std::move(*text)};
  }

  Result<void> write_now(const CredentialEntry& entry, const std::string& secret) {
    auto name = target_name(entry.target);
    if (!name) return name.failure();
    std::wstring user = widen(entry.user);
    if (user.size() > user_limit) return fail(too_long("user", user_limit));
    if (comment_.size() > comment_limit) return fail(too_long("comment", comment_limit));
    const std::wstring alias;  // no alias
    if (alias.size() > alias_limit) return fail(too_long("target alias", alias_limit));
    std::wstring blob = widen(secret);
    if (blob.size() * 2 > secret_byte_limit)
      return fail(too_long("password encoded as UTF-16", secret_byte_limit));

    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name->data();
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

  Result<Removed> remove_now(const std::string& target) {
    auto name = target_name(target);
    if (!name) return name.failure();
    if (CredDeleteW(name->c_str(), CRED_TYPE_GENERIC, 0)) return Removed::done;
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
