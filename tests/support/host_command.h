#pragma once
// Shell commands on the host for tests that check the shell against independent tools (the
// minisign command, dpkg-deb, Python's zipfile). On Linux they run with std::system. Under Wine
// they run outside Wine, through tests/support/host_commands.py on 127.0.0.1 (its port and token
// in KL_HOST_COMMANDS_PORT and KL_HOST_COMMANDS_TOKEN, set by the Windows test script), and
// host_path() gives the host's name of a file the test made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <sys/wait.h>
#endif

namespace kl_test {

#ifdef _WIN32

// The host's (Unix) name of a path, from Wine's own mapping of its drives; empty outside Wine.
inline std::string host_path(const std::filesystem::path& path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  static const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) {
    ADD_FAILURE() << "host paths exist only under Wine";
    return {};
  }
  char* name = to_unix(path.wstring().c_str());
  if (!name) {
    ADD_FAILURE() << "Wine has no host name for " << path.string();
    return {};
  }
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Runs `command` with sh on the host and answers its exit status; -1 when it could not be run
// (with the reason as a test failure).
inline int run_host_command(const std::string& command) {
  const char* port = std::getenv("KL_HOST_COMMANDS_PORT");
  const char* token = std::getenv("KL_HOST_COMMANDS_TOKEN");
  if (!port || !token) {
    ADD_FAILURE() << "no host command server (KL_HOST_COMMANDS_PORT): run through "
                     "scripts/test-windows.sh; cannot run: "
                  << command;
    return -1;
  }
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  SOCKET s = started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET ||
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    ADD_FAILURE() << "the host command server on port " << port << " cannot be reached";
    return -1;
  }
  const std::string request = nlohmann::json{{"token", token}, {"command", command}}.dump() + "\n";
  bool sent = true;
  for (std::size_t done = 0; sent && done < request.size();) {
    const int n = ::send(s, request.data() + done, static_cast<int>(request.size() - done), 0);
    sent = n > 0;
    if (sent) done += static_cast<std::size_t>(n);
  }
  // The server answers within its own 60 s limit per command.
  const DWORD limit = 90000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  std::string reply;
  char buffer[4096];
  while (sent && reply.find('\n') == std::string::npos) {
    const int n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::closesocket(s);
  const auto answer = nlohmann::json::parse(reply, nullptr, false);
  if (!answer.is_object() || !answer.contains("status")) {
    ADD_FAILURE() << "no answer from the host command server for: " << command;
    return -1;
  }
  const int status = answer["status"].get<int>();
  if (status != 0)
    std::fprintf(stderr, "host command (status %d): %s\n%s\n", status, command.c_str(),
                 answer.value("output", std::string()).c_str());
  return status;
}

#else

inline std::string host_path(const std::filesystem::path& path) {
  return path.string();
}

inline int run_host_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace kl_test
