#pragma once
// The Windows backends of the platform interfaces, one file each beside this header. The services
// factory (services_windows.cpp) assembles them; tests build them one by one.
#include <memory>
#include <string>

#include "platform/credential_store.h"
#include "platform/known_folders.h"
#include "platform/machine_info.h"
#include "platform/notifier.h"
#include "platform/opener.h"

namespace kl::windows {

// Roaming application data joined with the identifier, Documents and Downloads, from the
// system's known folders.
[[nodiscard]] std::unique_ptr<KnownFolders> make_known_folders(const std::string& identifier);

// The Credential Manager: generic credentials named by their target.
[[nodiscard]] std::unique_ptr<CredentialStore> make_credential_store(
    const std::string& product_name);

// MachineGuid under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography (64-bit view) and the IP
// Helper's adapters. `key_under_current_user` reads the value from a key under HKEY_CURRENT_USER
// instead (for tests, which cannot write the machine's own key).
[[nodiscard]] std::unique_ptr<MachineInfo> make_machine_info();
[[nodiscard]] std::unique_ptr<MachineInfo> make_machine_info(
    const std::wstring& key_under_current_user);

// ShellExecuteW / ShellExecuteExW with the verb "open", SHOpenFolderAndSelectItems.
[[nodiscard]] std::unique_ptr<Opener> make_opener();

// Desktop notices: see notifier_windows.cpp for what this build can do.
[[nodiscard]] std::unique_ptr<Notifier> make_notifier(const std::string& product_name);

}  // namespace kl::windows
