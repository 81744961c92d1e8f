// The check through an HTTP proxy: which route the system's proxy list gives, how a proxy's reply
// is read, and real tunnels through a scripted proxy on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/loopback_server.h"
#include "server/reachability.h"
#include "server/reachability_probe.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using reach_internal::HostAndPort;
using reach_internal::TunnelReply;
using Clock = std::chrono::steady_clock;

TEST(ProxyRoute, WhichWayACheckGoes) {
  struct Case {
    std::vector<std::string> proxies;
    std::optional<std::string> host;  // none: direct
    std::uint16_t port = 0;
  } cases[] = {
      {{}, std::nullopt},
      {{"direct://"}, std::nullopt},
      {{"http://127.0.0.1:3128"}, "127.0.0.1", 3128},
      {{"http://proxy.corp.example"}, "proxy.corp.example", 80},
      {{"http://[::1]:8080/"}, "::1", 8080},
      {{"direct://", "http://127.0.0.1:3128"}, std::nullopt},
      {{"socks5://127.0.0.1:1080", "http://127.0.0.1:3128"}, "127.0.0.1", 3128},
      {{"socks5://127.0.0.1:1080"}, std::nullopt},
      {{"not a url", "http://10.0.0.1:8080"}, "10.0.0.1", 8080},
  };
  for (const auto& c : cases) {
    // ASSERT ends the test on the first mismatch in kind and prints the list, so the host and port
    // are read only when both sides have a route.
    const auto route = reach_internal::proxy_route(c.proxies);
    ASSERT_EQ(route.has_value(), c.host.has_value()) << ::testing::PrintToString(c.proxies);
    if (route) {
      EXPECT_EQ(route->host, *c.host);
      EXPECT_EQ(route->port, c.port);
    }
  }
}

// The CONNECT line and the Host header both carry host:port, with an IPv6 host in brackets. The
// lookup address is scheme, host and port with a root path, the form the proxy lookup is asked
// with.
TEST(ProxyRoute, RequestAndLookupAddressNameTheServer) {
  EXPECT_EQ(reach_internal::tunnel_request({"broker.example", 443, "https"}),
            "CONNECT broker.example:443 HTTP/1.1\r\nHost: broker.example:443\r\n\r\n");
  EXPECT_EQ(reach_internal::tunnel_request({"::1", 8443, "https"}),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
  EXPECT_EQ(reach_internal::proxy_lookup_address({"broker.example", 443, "https"}),
            "https://broker.example:443/");
  EXPECT_EQ(reach_internal::proxy_lookup_address({"::1", 80, "http"}), "http://[::1]:80/");
}

// head_length is checked only for established replies. It counts up to and including the blank
// line, so bytes after it belong to the tunnel, such as the "SSH-2.0" in the second case. For
// example, the 35-character status line plus two CRLF pairs gives 39. Any 2xx, even 204, counts as
// established. A non-2xx status is refused as soon as its line is in, blank line or not. A
// four-digit status, HTTP/2 or a non-HTTP start is refused, and a partial status line is
// incomplete.
TEST(ProxyRoute, ReadingTheProxysReply) {
  struct Case {
    std::string received;
    TunnelReply reply;
    std::size_t head_length = 0;
  } cases[] = {
      {"", TunnelReply::incomplete},
      {"HTTP/1.", TunnelReply::incomplete},
      {"HTTP/1.1 200 Connection established\r\n", TunnelReply::incomplete},
      {"HTTP/1.1 200 Connection established\r\n\r\n", TunnelReply::established, 39},
      {"HTTP/1.0 200\r\nProxy-Agent: x\r\n\r\nSSH-2.0", TunnelReply::established, 32},
      {"HTTP/1.1 204 No Content\r\n\r\n", TunnelReply::established, 27},
      {"HTTP/1.1 502 Bad Gateway\r\n", TunnelReply::refused},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", TunnelReply::refused},
      {"HTTP/1.1 2000 x\r\n\r\n", TunnelReply::refused},
      {"HTTP/2 200\r\n\r\n", TunnelReply::refused},
      {"SSH-2.0-OpenSSH\r\n", TunnelReply::refused},
      {"\x16\x03\x01", TunnelReply::refused},
  };
  for (const auto& c : cases) {
    std::size_t head_length = 0;
    EXPECT_EQ(reach_internal::read_tunnel_reply(c.received, head_length), c.reply) << c.received;
    if (c.reply == TunnelReply::established) {
      EXPECT_EQ(head_length, c.head_length) << c.received;
    }
  }
}

// A proxy on 127.0.0.1 that reads each request head, records it, answers with `reply` and then
// keeps the connection, or closes it when `close_after_reply`.
class ScriptedProxy {
 public:
  ScriptedProxy(std::string reply, bool close_after_reply)
      : reply_(std::move(reply)), close_after_reply_(close_after_reply) {
    listener_ = test_support::stream_socket(AF_INET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (test_support::socket_failed(listener_) ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("the proxy's socket");
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends serve's loop at its next check, after at most a 50 ms poll or a 2 s head wait. The
  // join comes before held_ is read, since only the serving thread fills it until then.
  ~ScriptedProxy() {
    stop_ = true;
    thread_.join();
    for (const auto fd : held_) test_support::close_socket(fd);
    test_support::close_socket(listener_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under lock_, because the serving thread appends to requests_ at any time.
  std::vector<std::string> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  // One connection is handled fully before the next is accepted. The head is read until a blank
  // line, a closed peer or 2 s, and whatever arrived is recorded even if incomplete. An empty
  // reply_ sends nothing, which makes a proxy that takes the connection and stays silent.
  void serve() {
    while (!stop_) {
      if (test_support::wait_readable(listener_, 50) <= 0) continue;
      const auto fd = test_support::accept_socket(listener_);
      if (test_support::socket_failed(fd)) continue;
      std::string head;
      char buffer[1024];
      const auto until = Clock::now() + 2s;
      // Waiting in 50 ms steps lets the 2 s deadline end the read for a client that never finishes
      // its head.
      while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
        if (test_support::wait_readable(fd, 50) <= 0) continue;
        const auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard guard(lock_);
        requests_.push_back(head);
      }
      // send_all's result is not looked at: a client that left before the reply still leaves its
      // request recorded and its socket held or closed.
      if (!reply_.empty()) test_support::send_all(fd, reply_);
      if (close_after_reply_)
        test_support::close_socket(fd);
      else
        held_.push_back(fd);
    }
  }

  std::string reply_;
  bool close_after_reply_;
  test_support::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
  // held_ needs no lock, unlike requests_: only the serving thread touches it until the destructor
  // has joined that thread.
  std::vector<test_support::Socket> held_;
};

// A name no resolver knows: only the proxy can reach it.
const HostAndPort kOnlyThroughTheProxy{"kl-only-the-proxy-knows.test", 443, "https"};

// The target is a name no resolver knows, so any latency must come through the proxy's tunnel. A
// 200 that the proxy closes at once is no answer, but the case where the server's first bytes
// arrive with the 200 before the close is expected to count as an answer. A 502 or a 407 is no
// answer.
TEST(CheckThroughProxy, TheProxysTunnelIsTheAnswer) {
  struct Case {
    const char* what;
    std::string reply;
    bool close_after_reply;
    bool answered;
  } cases[] = {
      {"tunnel established and kept open", "HTTP/1.1 200 Connection established\r\n\r\n", false,
       true},
      {"tunnel established, then the server speaks first",
       "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-x\r\n", true, true},
      {"tunnel established but closed at once", "HTTP/1.1 200 Connection established\r\n\r\n", true,
       false},
      {"the proxy cannot reach the server", "HTTP/1.1 502 Bad Gateway\r\n\r\n", false, false},
      {"the proxy wants a password", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy proxy(c.reply, c.close_after_reply);
    std::vector<std::string> looked_up;
    std::mutex lock;
    // The lookup function stands in for the system's proxy list and names only this proxy. The
    // lookup and the checks after the call share one lock, because the lookup may run on a thread
    // of check_all's.
    const auto latencies =
        reach_internal::check_all({kOnlyThroughTheProxy}, nullptr,
                                  [&](const std::string& address) -> std::vector<std::string> {
                                    std::lock_guard guard(lock);
                                    looked_up.push_back(address);
                                    return {proxy.address()};
                                  });
    EXPECT_EQ(latencies.at(0).has_value(), c.answered);
    std::lock_guard guard(lock);
    // Exactly one lookup, for the https URL of the name on 443 with a root path, and exactly one
    // CONNECT, byte for byte tunnel_request's text: a failed tunnel is not tried again.
    EXPECT_EQ(looked_up, std::vector<std::string>{"https://kl-only-the-proxy-knows.test:443/"});
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], reach_internal::tunnel_request(kOnlyThroughTheProxy));
  }
}

TEST(CheckThroughProxy, ASilentOrAbsentProxyIsNoAnswerAndNoDirectTryFollows) {
  // The server itself answers directly; with a proxy named, the direct path is not tried.
  test_support::LoopbackServer server(test_support::Behaviour::silent);
  const HostAndPort target{server.host(), server.port(), "http"};
  const auto through = [](std::string proxy) {
    return [proxy](const std::string&) { return std::vector<std::string>{proxy}; };
  };
  // A refusing server holds a port on which nobody listens, so it acts as a proxy that is absent:
  // the connection is refused.
  test_support::LoopbackServer nobody(test_support::Behaviour::refusing);
  EXPECT_FALSE(reach_internal::check_all(
                   {target}, nullptr, through("http://127.0.0.1:" + std::to_string(nobody.port())))
                   .at(0)
                   .has_value());

  ScriptedProxy silent("", false);  // takes the connection and never replies
  const auto start = Clock::now();
  EXPECT_FALSE(
      reach_internal::check_all({target}, nullptr, through(silent.address())).at(0).has_value());
  // A proxy that never replies must not hold the check past check_wait plus 500 ms.
  EXPECT_LE(Clock::now() - start, check_wait + 500ms);  // within the check's own bound

  // Direct, and a proxy of a kind the check cannot use: the direct check as without a proxy.
  for (const char* proxy : {"direct://", "socks5://127.0.0.1:1"})
    EXPECT_TRUE(reach_internal::check_all({target}, nullptr, through(proxy)).at(0).has_value())
        << proxy;
}

}  // namespace
}  // namespace kl
