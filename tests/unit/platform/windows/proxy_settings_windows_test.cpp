// The user's proxy settings as the reachability check reads them (system_proxies_for), set in
// the prefix's registry the way the system's Internet options write them: the binary value
// DefaultConnectionSettings. A configuration script is served by a small server of the test's own
// on 127.0.0.1.
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_probe.h"
#include "process_support.h"

namespace kl {
namespace {

// The key lies under HKEY_CURRENT_USER, so each test changes only the prefix's current user.
constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

// The flags of the settings value.
constexpr DWORD kDirect = 1;
constexpr DWORD kProxy = 2;
constexpr DWORD kScript = 4;

// The settings value: version, change counter, flags, then the proxy server, the bypass list and
// the script's address, each a length and its bytes.
std::vector<BYTE> connection_settings(DWORD flags, const std::string& server,
                                      const std::string& bypass, const std::string& script) {
  // Every number is written as four little-endian bytes, and every text as its length followed by
  // its bytes. For example, add_text("ab") appends 02 00 00 00 'a' 'b'.
  std::vector<BYTE> value;
  const auto add_dword = [&value](DWORD number) {
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<BYTE>(number >> (8 * i)));
  };
  const auto add_text = [&](const std::string& text) {
    add_dword(static_cast<DWORD>(text.size()));
    value.insert(value.end(), text.begin(), text.end());
  };
  // Version, then a change counter of 1, then the flags, in the order the comment above gives.
  add_dword(0x46);
  add_dword(1);
  add_dword(flags);
  add_text(server);
  add_text(bypass);
  add_text(script);
  // Eight zero words close the value.
  for (int i = 0; i < 8; ++i) add_dword(0);
  return value;
}

// Answers every connection on 127.0.0.1 with one HTTP reply holding a configuration script.
class ScriptServer {
 public:
  // Each server pairs its own WSAStartup with the WSACleanup in its destructor. The zeroed address
  // leaves port 0 in the bind, so the system picks a free port, and getsockname reads it back.
  explicit ScriptServer(std::string script) : script_(std::move(script)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // On failure the port stays 0 and no thread is started, so the destructor has nothing to
      // join.
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    // Closing the listener makes the blocked accept() return INVALID_SOCKET, which ends serve()
    // and lets join() return.
    closesocket(listener_);  // ends accept()
    if (thread_.joinable()) thread_.join();
    WSACleanup();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/wpad.dat"; }
  int served() const { return served_; }

 private:
  // Reads until the blank line that ends the request headers, or until the peer closes. The
  // request itself is not examined: any path gets the same script.
  void serve() {
    for (;;) {
      const SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: "
          "application/x-ns-proxy-autoconfig\r\nContent-Length: " +
          std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_;
      ::send(client, reply.data(), static_cast<int>(reply.size()), 0);
      ::shutdown(client, SD_SEND);
      closesocket(client);
      // served_ is atomic because the serving thread counts while the test thread reads it.
      ++served_;
    }
  }

  std::string script_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Sets the user's settings for one test and puts the earlier value back at the end.
class ProxySettings : public ::testing::Test {
 protected:
  // The first call, with a null buffer, only gets the size; the second fills the buffer. When the
  // value is absent, earlier_ stays empty and TearDown deletes the value instead of restoring it.
  void SetUp() override {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kConnections, kValue, RRF_RT_REG_BINARY, nullptr, nullptr,
                     &size) == ERROR_SUCCESS) {
      earlier_.emplace(size);
      RegGetValueW(HKEY_CURRENT_USER, kConnections, kValue, RRF_RT_REG_BINARY, nullptr,
                   earlier_->data(), &size);
    }
  }
  void TearDown() override {
    if (earlier_)
      write(*earlier_);
    else
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kConnections, kValue);
  }
  // ASSERT_EQ can only be used in a void function. A failed write ends the current test body or
  // TearDown.
  void write(const std::vector<BYTE>& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kConnections, kValue, REG_BINARY, value.data(),
                              static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
  }

 private:
  std::optional<std::vector<BYTE>> earlier_;
};

TEST_F(ProxySettings, TheProxyServerAndItsBypassList) {
  struct Case {
    std::string server;
    std::string bypass;
    std::string address;
    std::vector<std::string> proxies;
  };
  // The cases cover these rules. "<local>" bypasses a dotless host such as desk. "*.inside.test"
  // matches a.INSIDE.test regardless of case, but not inside.test.example. A per-scheme list uses
  // the https= entry for https, and a scheme without an entry goes direct. A socks entry comes
  // back as socks4.
  const std::vector<Case> cases = {
      {"proxy.test:3128", "", "https://broker.test:443/", {"http://proxy.test:3128"}},
      {"proxy.test:3128", "<local>;*.inside.test", "https://desk:443/", {"direct://"}},
      {"proxy.test:3128", "<local>;*.inside.test", "https://a.INSIDE.test:8443/", {"direct://"}},
      {"proxy.test:3128",
       "<local>;*.inside.test",
       "https://inside.test.example:443/",
       {"http://proxy.test:3128"}},
      {"proxy.test:3128", "10.1.*", "http://10.1.2.3:80/", {"direct://"}},
      {"http=web.test:80;https=secure.test:8443;socks=sock.test:1080",
       "",
       "https://b.test:443/",
       {"http://secure.test:8443"}},
      {"http=web.test:80;https=secure.test:8443", "", "http://b.test:80/", {"http://web.test:80"}},
      {"http=web.test:80", "", "https://b.test:443/", {"direct://"}},
      {"socks=sock.test:1080", "", "https://b.test:443/", {"socks4://sock.test:1080"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.bypass + " / " + c.address);
    // The proxy flag alone is set, so the script address is empty and ignored.
    write(connection_settings(kProxy, c.server, c.bypass, ""));
    EXPECT_EQ(system_proxies_for(c.address), c.proxies);
  }
  // With only the direct flag and no server, the answer is direct.
  write(connection_settings(kDirect, "", "", ""));
  EXPECT_EQ(system_proxies_for("https://broker.test:443/"), std::vector<std::string>{"direct://"});
}

TEST_F(ProxySettings, AConfigurationScriptDecidesBeforeTheProxyServer) {
  ScriptServer script(R"(function FindProxyForURL(url, host) {
  if (host == "broker.test") return "PROXY script-proxy.test:8080";
  return "DIRECT";
})");
  // With both flags set, the script decides ahead of the proxy server. broker.test goes to the
  // script's proxy, and any other host goes direct even though a proxy server is configured.
  write(connection_settings(kProxy | kScript, "proxy.test:3128", "", script.address()));
  EXPECT_EQ(system_proxies_for("https://broker.test:443/"),
            std::vector<std::string>{"http://script-proxy.test:8080"});
  EXPECT_EQ(system_proxies_for("https://other.test:443/"), std::vector<std::string>{"direct://"});
  // The script was fetched at least once; an exact count is not required.
  EXPECT_GE(script.served(), 1);

  // A script that cannot be fetched leaves the proxy server to decide.
  write(
      connection_settings(kProxy | kScript, "proxy.test:3128", "", "http://127.0.0.1:1/wpad.dat"));
  // Nothing listens on port 1, so the script cannot be fetched and the configured proxy server
  // decides instead.
  EXPECT_EQ(system_proxies_for("https://broker.test:443/"),
            std::vector<std::string>{"http://proxy.test:3128"});
}

}  // namespace
}  // namespace kl
