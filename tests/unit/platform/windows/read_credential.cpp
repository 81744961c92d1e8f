// Reads one generic credential with CredReadW, independently of the shell's own store, and
// prints its fields, one "name=value" per line: the type, flags, persistence, user name, target
// alias, the blob's size and the blob as UTF-16 text converted to UTF-8.
// Usage: read_credential <target name>. Exit status 0 when found, 2 when there is no such
// credential (ERROR_NOT_FOUND), 1 on any other failure.
#include <windows.h>
// After windows.h:
#include <wincred.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                      nullptr);
  return out;
}

std::string utf8(const wchar_t* text) {
  return text ? utf8(text, wcslen(text)) : std::string("(none)");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // line feeds as written
  if (argc != 2) return 1;
  CREDENTIALW* credential = nullptr;
  if (!CredReadW(argv[1], CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD code = GetLastError();
    std::printf("error=%lu\n", static_cast<unsigned long>(code));
    return code == ERROR_NOT_FOUND ? 2 : 1;
  }
  std::printf("type=%lu\n", static_cast<unsigned long>(credential->Type));
  std::printf("flags=%lu\n", static_cast<unsigned long>(credential->Flags));
  std::printf("persist=%lu\n", static_cast<unsigned long>(credential->Persist));
  std::printf("target=%s\n", utf8(credential->TargetName).c_str());
  std::printf("user=%s\n", utf8(credential->UserName).c_str());
  std::printf("alias=%s\n", utf8(credential->TargetAlias).c_str());
  std::printf("attributes=%lu\n", static_cast<unsigned long>(credential->AttributeCount));
  std::printf("blob_size=%lu\n", static_cast<unsigned long>(credential->CredentialBlobSize));
  std::printf("blob=%s\n", utf8(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                                credential->CredentialBlobSize / 2)
                               .c_str());
  CredFree(credential);
  return 0;
}
