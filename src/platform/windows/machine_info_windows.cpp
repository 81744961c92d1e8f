// The machine id is the installation's MachineGuid; the adapters come from the IP Helper in the
// order the system lists them.
#include <winsock2.h>
// After winsock2.h:
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/windows/backends.h"
#include "platform/windows/wide_text.h"

namespace kl::windows {
namespace {

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};

// The value's text: REG_SZ and REG_EXPAND_SZ as stored (not expanded), REG_MULTI_SZ with its
// separating NULs as line feeds; trailing NULs dropped. Any other type or any failure: none.
std::optional<std::string> read_text_value(HKEY root, const wchar_t* key_path, REGSAM view,
                                           const wchar_t* name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key_path, 0, KEY_READ | view, &opened) != ERROR_SUCCESS)
    return std::nullopt;
  const std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser> key(opened);
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::nullopt;
  // The value may grow between the two calls: ask again with the size the system reports.
  std::vector<BYTE> bytes;
  LSTATUS status = ERROR_MORE_DATA;
  for (int attempt = 0; attempt < 4 && status == ERROR_MORE_DATA; ++attempt) {
    bytes.resize(size);
    status = RegQueryValueExW(key.get(), name, nullptr, &type, bytes.data(), &size);
  }
  if (status != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  if (type == REG_MULTI_SZ) {
    for (wchar_t& c : text) {
      if (c == L'\0') c = L'\n';
    }
  }
  return narrow(text);
}

class WindowsMachineInfo final : public MachineInfo {
 public:
  WindowsMachineInfo(HKEY root, std::wstring key_path, REGSAM view)
      : root_(root), key_path_(std::move(key_path)), view_(view) {}

  std::optional<std::string> machine_id() override {
    return read_text_value(root_, key_path_.c_str(), view_, L"MachineGuid");
  }

  std::vector<std::vector<std::uint8_t>> adapter_addresses() override {
    std::vector<std::vector<std::uint8_t>> addresses;
    ULONG size = 0;
    GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
    if (size == 0) return addresses;
    // 8-byte aligned storage for the list the system writes.
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, first, &size) != NO_ERROR) return addresses;
    for (const IP_ADAPTER_ADDRESSES* adapter = first; adapter; adapter = adapter->Next) {
      const ULONG length =
          std::min<ULONG>(adapter->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
      addresses.emplace_back(adapter->PhysicalAddress, adapter->PhysicalAddress + length);
    }
    return addresses;
  }

 private:
  HKEY root_;
  std::wstring key_path_;
  REGSAM view_;
};

}  // namespace

std::unique_ptr<MachineInfo> make_machine_info() {
  return std::make_unique<WindowsMachineInfo>(
      HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", KEY_WOW64_64KEY);
}

std::unique_ptr<MachineInfo> make_machine_info(const std::wstring& key_under_current_user) {
  return std::make_unique<WindowsMachineInfo>(HKEY_CURRENT_USER, key_under_current_user, 0);
}

}  // namespace kl::windows
