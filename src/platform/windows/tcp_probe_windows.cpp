// The TCP probe over Windows Sockets: getaddrinfo, a non-blocking connect bounded by select, and
// a receive with SO_RCVTIMEO; the user's proxy settings through WinHTTP.
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
#include <winhttp.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>

#include "core/url.h"
#include "platform/tcp_probe.h"
#include "platform/windows/wide_text.h"

namespace kl {
namespace {

using Clock = std::chrono::steady_clock;

// Windows Sockets for the life of the process, started on first use from any thread.
bool sockets_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET socket_of(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

// A non-blocking connect bounded by `timeout`. True once connected.
bool connect_within(SOCKET socket, const sockaddr* address, int length,
                    std::chrono::milliseconds timeout) {
  u_long non_blocking = 1;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return false;
  if (::connect(socket, address, length) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval wait{};
    wait.tv_sec = static_cast<long>(left.count() / 1000000);
    wait.tv_usec = static_cast<long>(left.count() % 1000000);
    // The first argument is ignored by Windows Sockets.
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) return false;
    if (ready == 0) continue;  // the time is checked again at the top
    if (FD_ISSET(socket, &failed)) return false;
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
      return false;
    return error == 0;
  }
}

}  // namespace

std::vector<SocketAddress> resolve_stream_addresses(const std::string& host, std::uint16_t port) {
  std::vector<SocketAddress> addresses;
  if (!sockets_ready()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SocketAddress address;
    if (entry->ai_addrlen > address.bytes.size()) continue;
    std::memcpy(address.bytes.data(), entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::optional<TcpConnection> TcpConnection::connect(const SocketAddress& address,
                                                    std::chrono::milliseconds timeout) {
  if (!sockets_ready()) return std::nullopt;
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes.data(), address.length);
  const SOCKET socket = WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::nullopt;
  TcpConnection connection(static_cast<std::intptr_t>(socket));
  if (!connect_within(socket, reinterpret_cast<const sockaddr*>(&storage),
                      static_cast<int>(address.length), timeout))
    return std::nullopt;
  return connection;
}

TcpConnection::~TcpConnection() {
  if (handle_ != -1) ::closesocket(socket_of(handle_));
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

Heard TcpConnection::receive_one(std::chrono::milliseconds wait) {
  std::string ignored;
  return receive_some(ignored, 1, wait);
}

namespace {

// The strings WinHTTP hands over are the caller's to free with GlobalFree.
struct GlobalText {
  wchar_t* text = nullptr;
  ~GlobalText() {
    if (text) GlobalFree(text);
  }
  [[nodiscard]] std::string value() const { return text ? windows::narrow(text) : std::string(); }
};

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The entries of a Windows proxy or bypass list: separated by semicolons or white space.
std::vector<std::string> list_entries(const std::string& list) {
  std::vector<std::string> entries;
  std::string entry;
  for (char c : list + ";") {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  return entries;
}

// A pattern of the bypass list, "*" standing for any run of characters, against a host name.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether the bypass list sends this host direct: "<local>" names every host without a dot, any
// other entry is a host pattern (a scheme or port written with it is left aside).
bool bypassed(const std::string& host, const std::string& bypass_list) {
  const std::string name = lower_ascii(host);
  for (std::string entry : list_entries(lower_ascii(bypass_list))) {
    if (entry == "<local>") {
      if (name.find('.') == std::string::npos && name.find(':') == std::string::npos) return true;
      continue;
    }
    if (const auto scheme = entry.find("://"); scheme != std::string::npos)
      entry = entry.substr(scheme + 3);
    if (entry.empty()) continue;
    if (entry.front() != '[')
      if (const auto colon = entry.rfind(':'); colon != std::string::npos)
        entry = entry.substr(0, colon);
    if (wildcard_match(entry, name)) return true;
  }
  return false;
}

// A proxy entry as a URL: "host:port" is an HTTP proxy, a SOCKS entry a SOCKS 4 one.
std::string proxy_url(const std::string& entry, const char* scheme) {
  if (entry.find("://") != std::string::npos) return entry;
  return std::string(scheme) + "://" + entry;
}

// The manual proxy list, "proxy:port" for every scheme or "http=a:1;https=b:2;socks=c:3", for a
// connection to an address of `scheme`.
std::vector<std::string> manual_proxies(const std::string& list, const std::string& scheme) {
  std::optional<std::string> own, any, socks;
  for (const std::string& entry : list_entries(list)) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) {
      if (!any) any = entry;
      continue;
    }
    const std::string kind = lower_ascii(entry.substr(0, equals));
    const std::string server = entry.substr(equals + 1);
    if (server.empty()) continue;
    if (kind == scheme && !own) own = server;
    if (kind == "socks" && !socks) socks = server;
  }
  if (own) return {proxy_url(*own, "http")};
  if (any) return {proxy_url(*any, "http")};
  if (socks) return {proxy_url(*socks, "socks4")};
  return {"direct://"};
}

// What a proxy auto-configuration (detected, or the script at the configured address) says for
// the address; none when it could not be run.
std::optional<std::vector<std::string>> automatic_proxies(const std::wstring& address, bool detect,
                                                          const wchar_t* script_address) {
  struct SessionCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
  };
  std::unique_ptr<void, SessionCloser> session(WinHttpOpen(
      nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  const auto ask =
      [&](WINHTTP_AUTOPROXY_OPTIONS options) -> std::optional<std::vector<std::string>> {
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.get(), address.c_str(), &options, &info))
      return std::nullopt;
    const GlobalText proxies{info.lpszProxy};
    const GlobalText bypass{info.lpszProxyBypass};
    std::vector<std::string> found;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
      for (const std::string& entry : list_entries(proxies.value()))
        found.push_back(proxy_url(entry, "http"));
    if (found.empty()) found.push_back("direct://");
    return found;
  };
  if (detect) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    if (auto found = ask(options)) return found;
  }
  if (script_address) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_address;
    if (auto found = ask(options)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> system_proxies_for(const std::string& address) {
  // The user's settings, as the system's own programs read them: automatic detection and a
  // configuration script first, then the proxy server and its bypass list.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  const GlobalText script{config.lpszAutoConfigUrl};
  const GlobalText server{config.lpszProxy};
  const GlobalText bypass{config.lpszProxyBypass};
  if (config.fAutoDetect || script.text)
    if (auto found = automatic_proxies(windows::widen(address), config.fAutoDetect, script.text))
      return *found;
  if (!server.text) return {"direct://"};
  auto url = parse_url(address);
  if (!url) return {};
  const std::string host = url->connect_host();
  if (bypassed(host, bypass.value())) return {"direct://"};
  return manual_proxies(server.value(), url->scheme);
}

bool TcpConnection::send_all(std::string_view data, std::chrono::milliseconds wait) {
  const SOCKET socket = socket_of(handle_);
  u_long non_blocking = 0;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return false;
  const DWORD milliseconds = static_cast<DWORD>(wait.count());
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                   sizeof milliseconds) != 0)
    return false;
  while (!data.empty()) {
    const int piece = data.size() > 0x10000 ? 0x10000 : static_cast<int>(data.size());
    const int sent = ::send(socket, data.data(), piece, 0);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Heard TcpConnection::receive_some(std::string& into, std::size_t at_most,
                                  std::chrono::milliseconds wait) {
  const SOCKET socket = socket_of(handle_);
  u_long non_blocking = 0;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return Heard::failed;
  const DWORD milliseconds = static_cast<DWORD>(wait.count());
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                   sizeof milliseconds) != 0)
    return Heard::failed;
  std::string buffer(at_most > 0x10000 ? 0x10000 : at_most, '\0');
  if (buffer.empty()) return Heard::silence;
  const int got = ::recv(socket, buffer.data(), static_cast<int>(buffer.size()), 0);
  if (got > 0) {
    into.append(buffer.data(), static_cast<std::size_t>(got));
    return Heard::byte;
  }
  if (got == 0) return Heard::closed;
  switch (WSAGetLastError()) {
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return Heard::silence;
    case WSAESHUTDOWN:
    case WSAEDISCON:
      return Heard::closed;
    default:
      return Heard::failed;
  }
}

}  // namespace kl
