#include "server/reachability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "server/access.h"
#include "server/connection_lost.h"
#include "server/loopback_server.h"
#include "server/startup_choice.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using test_support::Behaviour;
using test_support::Family;
using test_support::LoopbackServer;
using Clock = std::chrono::steady_clock;

// The first trusted URL becomes the configured server, and each URL also becomes an access point
// named "server". trusted must not be empty, since front() is read.
AccessState access_with(const std::vector<Url>& trusted) {
  std::vector<AccessPoint> points;
  for (const auto& url : trusted) points.push_back({"server", url, std::nullopt});
  return AccessState(trusted.front(), std::nullopt, std::nullopt, points);
}

// Turns an optional address into its optional href, so expected and chosen addresses compare by
// their text.
std::optional<std::string> href_of(const std::optional<Url>& address) {
  if (!address) return std::nullopt;
  return address->href();
}

// Waits, for a bounded time, until the condition holds.
template <class Condition>
bool eventually(Condition condition, Clock::duration limit) {
  // One last check after the deadline still counts a condition that became true during the final
  // 20 ms sleep.
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A silent server is expected to count as an answer. Its latency is taken at connect, before the
// receive wait, so the call lasts at least receive_wait while the latency stays below it. The same
// holds on v4 and on v6.
TEST(CheckReachable, SilentServerAnswersWithItsConnectTime) {
  for (Family family : {Family::v4, Family::v6}) {
    LoopbackServer server(Behaviour::silent, family);
    SCOPED_TRACE(server.host());
    const auto start = Clock::now();
    const auto latency = check_reachable(server.host(), server.port());
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(latency.has_value());
    EXPECT_GT(latency->count(), 0);
    // Answered by keeping quiet through the receive wait; the latency is taken before it.
    EXPECT_GE(elapsed, receive_wait);
    EXPECT_LT(*latency, receive_wait);
    // The accept is counted on the server's thread after the client has connected, so the count is
    // polled, not read once.
    EXPECT_TRUE(eventually([&] { return server.accepted() == 1; }, 2s));
  }
}

// A connection closed at once and a refused one are both no answer, on either family.
TEST(CheckReachable, ServersThatCloseOrRefuseDoNotAnswer) {
  for (Behaviour behaviour : {Behaviour::closing, Behaviour::refusing}) {
    for (Family family : {Family::v4, Family::v6}) {
      LoopbackServer server(behaviour, family);
      SCOPED_TRACE(server.host() + (behaviour == Behaviour::closing ? " closing" : " refusing"));
      EXPECT_FALSE(check_reachable(server.host(), server.port()).has_value());
    }
  }
}

TEST(CheckReachable, AddressesAreTakenFromTheUrl) {
  LoopbackServer v4(Behaviour::silent, Family::v4);
  LoopbackServer v6(Behaviour::silent, Family::v6);
  EXPECT_TRUE(check_reachable(v4.url("/terminal/")).has_value());
  // The bracketed IPv6 host is handed to the resolver without its brackets.
  EXPECT_TRUE(check_reachable(v6.url()).has_value());

  // With the host cleared, no answer is expected. The same goes for a scheme that gives no port
  // once the explicit port is removed.
  Url no_host = v4.url();
  no_host.host_kind = HostKind::none;
  no_host.host.clear();
  EXPECT_FALSE(check_reachable(no_host).has_value());

  Url no_port = v4.url();
  no_port.scheme = "kl-nothing";
  no_port.port.reset();
  EXPECT_FALSE(check_reachable(no_port).has_value());
}

TEST(CheckReachable, NameGoesThroughTheSystemResolver) {
  // Wherever "localhost" also names ::1 (not on every machine), that address is refused and
  // 127.0.0.1 answers next.
  LoopbackServer server(Behaviour::silent, Family::v4);
  EXPECT_TRUE(check_reachable("localhost", server.port()).has_value());
}

// A v6 server and a v4 server on one port number, for a name that resolves to both.
struct PortPair {
  std::unique_ptr<LoopbackServer> first;
  std::unique_ptr<LoopbackServer> second;
};

PortPair pair_on_one_port(Behaviour first, Behaviour second) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto a = std::make_unique<LoopbackServer>(first, Family::v6);
    try {
      auto b = std::make_unique<LoopbackServer>(second, Family::v4, a->port());
      return {std::move(a), std::move(b)};
    } catch (const std::runtime_error&) {
      // That port number is taken on 127.0.0.1; try another.
    }
  }
  throw std::runtime_error("no port number free on both loopback addresses");
}

TEST(CheckReachable, NameWithAClosingAddressThenAnAnsweringOne) {
  // This machine's resolver offers no loopback name with two addresses, so a made-up name is
  // mapped to ::1 then 127.0.0.1; the socket addresses still come from the system resolver.
  const reach_internal::HostLookup both = [](const std::string& host) {
    // The lookup only supplies the address list, and it must be asked for the made-up name.
    EXPECT_EQ(host, "kl-two.test");
    return std::vector<std::string>{"::1", "127.0.0.1"};
  };
  {
    auto pair = pair_on_one_port(Behaviour::closing, Behaviour::silent);
    const auto latency = reach_internal::check_reachable("kl-two.test", pair.first->port(), both);
    ASSERT_TRUE(latency.has_value());
    EXPECT_LT(*latency, receive_wait);
    EXPECT_TRUE(eventually([&] { return pair.first->accepted() == 1; }, 2s));
    EXPECT_TRUE(eventually([&] { return pair.second->accepted() == 1; }, 2s));
  }
  {
    auto pair = pair_on_one_port(Behaviour::closing, Behaviour::refusing);
    EXPECT_FALSE(
        reach_internal::check_reachable("kl-two.test", pair.first->port(), both).has_value());
  }
}

TEST(CheckReachable, WaiterGivesUpWhileTheConnectingThreadGoesOn) {
  // A connection attempt the kernel never completes: no answer once the 3 s connect timeout
  // ends the attempt.
  LoopbackServer hung(Behaviour::hanging, Family::v4);
  // A second check runs at the same time against a hanging server alone and must also give no
  // answer.
  auto alone = std::async(std::launch::async,
                          [&] { return check_reachable(hung.host(), hung.port()).has_value(); });

  // Slow name resolution (1 s), then a socket address that never completes (3 s), then one that
  // answers: the connecting thread reaches the answering server about 4 s in, after the waiter
  // has given up at 3.4 s.
  auto pair = pair_on_one_port(Behaviour::silent, Behaviour::hanging);
  const reach_internal::HostLookup slow = [](const std::string&) {
    std::this_thread::sleep_for(1s);
    return std::vector<std::string>{"127.0.0.1", "::1"};
  };
  const auto start = Clock::now();
  const auto latency = reach_internal::check_reachable("kl-slow.test", pair.first->port(), slow);
  const auto waited = Clock::now() - start;
  // The count is read right after the call returns. The ::1 server must not have been reached yet,
  // and it must be reached within 3 s after, by the thread that kept going.
  const int accepted_when_given_up = pair.first->accepted();

  EXPECT_FALSE(latency.has_value());
  EXPECT_GE(waited, check_wait);
  EXPECT_EQ(accepted_when_given_up, 0);
  EXPECT_TRUE(eventually([&] { return pair.first->accepted() == 1; }, 3s))
      << "the connecting thread did not go on to the answering address";
  EXPECT_FALSE(alone.get());
}

// The port is left unset when it is 443, so b and b_page share one origin while port 444 is
// another. path is always one element, even an empty one.
Url url_of(std::string host, std::uint16_t port, std::string path = "") {
  Url url;
  url.scheme = "https";
  url.host_kind = HostKind::domain;
  url.host = std::move(host);
  if (port != 443) url.port = port;
  url.path = {std::move(path)};
  return url;
}

// Seven addresses mixing answers with hangs. The results come back in input order, matched here by
// port, and only the two silent servers answer. Three hung connects each take the full connect
// timeout, so finishing under 2 × check_wait shows the checks run at the same time. An empty list
// gives an empty measurement.
TEST(Measure, KeepsOrderAndChecksEveryAddressAtOnce) {
  LoopbackServer silent4(Behaviour::silent, Family::v4);
  LoopbackServer refusing(Behaviour::refusing, Family::v4);
  LoopbackServer closing6(Behaviour::closing, Family::v6);
  LoopbackServer silent6(Behaviour::silent, Family::v6);
  LoopbackServer hung1(Behaviour::hanging, Family::v4);
  LoopbackServer hung2(Behaviour::hanging, Family::v6);
  LoopbackServer hung3(Behaviour::hanging, Family::v4);
  const std::vector<Url> addresses = {silent4.url(), refusing.url(), hung1.url(), closing6.url(),
                                      hung2.url(),   silent6.url(),  hung3.url()};
  const auto start = Clock::now();
  const Measurement measurement = measure(addresses);
  const auto took = Clock::now() - start;

  ASSERT_EQ(measurement.size(), addresses.size());
  const std::vector<bool> answered = {true, false, false, false, false, true, false};
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(measurement[i].address.port, addresses[i].port);
    EXPECT_EQ(measurement[i].latency.has_value(), answered[i]);
  }
  // Three connections that each take the full connect timeout: one after another would be 9 s.
  EXPECT_LT(took, 2 * check_wait);
  EXPECT_TRUE(measure({}).empty());
}

// The fastest latency wins, and a tie goes to the earlier entry. A preferred address that answered
// wins even when slow; it is matched by host and port, not path. A preferred address that did not
// answer is passed over. With no answers nothing is chosen. Latencies are compared to the
// nanosecond, across whole seconds too.
TEST(Choose, Table) {
  const Url a = url_of("a.example", 443);
  const Url b = url_of("b.example", 443);
  const Url c = url_of("c.example", 8443);
  const Url b_page = url_of("b.example", 443, "terminal");
  const Url b_other_port = url_of("b.example", 444);
  using std::nullopt;
  struct Case {
    const char* name;
    Measurement measurement;
    std::optional<Url> preferred;
    std::optional<std::string> expected;  // host of the chosen address
  };
  const std::vector<Case> cases = {
      {"fastest wins", {{a, 30ms}, {b, 10ms}, {c, 20ms}}, nullopt, "b.example"},
      {"preferred answered slowly", {{a, 5ms}, {b, 900ms}}, b_page, "b.example"},
      {"preferred did not answer", {{a, 40ms}, {b, nullopt}, {c, 20ms}}, b, "c.example"},
      {"preferred of another port is another origin",
       {{a, 5ms}, {b, 9ms}},
       b_other_port,
       "a.example"},
      {"tie goes to the earlier", {{a, nullopt}, {b, 7ms}, {c, 7ms}}, nullopt, "b.example"},
      {"tie keeps the first entry", {{a, 7ms}, {b, 7ms}}, nullopt, "a.example"},
      {"nanoseconds count", {{a, 7000001ns}, {b, 7000000ns}}, nullopt, "b.example"},
      {"whole seconds count", {{a, 2s + 1ns}, {b, 1s + 999999999ns}}, nullopt, "b.example"},
      {"nothing answered", {{a, nullopt}, {b, nullopt}}, b, nullopt},
      {"nothing measured", {}, nullopt, nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto chosen = choose(test.measurement, test.preferred);
    // Only the host of the chosen address is compared.
    EXPECT_EQ(chosen ? std::optional(chosen->host) : std::nullopt, test.expected);
  }
}

// Each case expects exactly one log line, "opens <href> of N trusted". When nothing answers, no
// address is returned, but the line names the configured server, the first trusted one. A
// remembered address is taken when its origin answers, and the trusted entry is returned, not the
// remembered page. A remembered server outside the trusted list is not chosen even though it
// answers.
TEST(StartupChoice, ChoosesLogsAndPrefersTheRemembered) {
  LoopbackServer down(Behaviour::refusing, Family::v4);
  LoopbackServer up4(Behaviour::silent, Family::v4);
  LoopbackServer up6(Behaviour::silent, Family::v6);
  struct Case {
    const char* name;
    std::vector<Url> trusted;
    std::optional<Url> remembered;
    std::optional<Url> expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"configured down, an access point up",
       {down.url(), up6.url()},
       std::nullopt,
       up6.url(),
       "opens " + up6.url().href() + " of 2 trusted"},
      {"only the configured server, down",
       {down.url()},
       std::nullopt,
       std::nullopt,
       "opens " + down.url().href() + " of 1 trusted"},
      {"nothing answers: the configured server is named",
       {down.url(), down.url("/b")},
       up4.url(),
       std::nullopt,
       "opens " + down.url().href() + " of 2 trusted"},
      {"remembered one answers",
       {up4.url(), up6.url()},
       up6.url("/terminal"),
       up6.url(),
       "opens " + up6.url().href() + " of 2 trusted"},
      {"remembered one is down",
       {up4.url(), down.url()},
       down.url(),
       up4.url(),
       "opens " + up4.url().href() + " of 2 trusted"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const AccessState access = access_with(test.trusted);
    LogCapture log;
    const auto chosen = startup_choice(access, test.remembered);
    EXPECT_EQ(href_of(chosen), href_of(test.expected));
    EXPECT_EQ(log.lines(), std::vector<std::string>{test.line});
  }
}

// Addresses with a user name and password are logged without them, in every line.
TEST(ServerLogLines, NameNoUserNameOrPassword) {
  LoopbackServer down(Behaviour::refusing, Family::v4);
  LoopbackServer up(Behaviour::silent, Family::v4);
  // Adds a user name and password, and the check on href below proves the URL really carries them,
  // so their absence from the log means something.
  const auto with_secret = [](Url url) {
    url.username = "trader";
    url.password = "Secret";
    return url;
  };
  const Url configured = with_secret(down.url("/terminal"));
  const Url other = with_secret(up.url());
  ASSERT_NE(configured.href().find("trader:Secret@"), std::string::npos) << configured.href();
  LogCapture log;
  {
    // Only the configured server, and it is down: nothing is chosen, but the line is still written
    // without credentials.
    const AccessState only_configured = access_with({configured});
    EXPECT_FALSE(startup_choice(only_configured, std::nullopt).has_value());
  }
  AccessState access = access_with({configured, other});
  const auto opened = startup_choice(access, std::nullopt);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->password, "Secret");  // the address itself is kept whole
  // A lost connection on the configured page opens the other server, and its log line too names
  // both addresses without credentials.
  const auto chosen = connection_lost(access, configured, Clock::now());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "opens " + down.url("/terminal").href() + " of 1 trusted",
                "opens " + up.url().href() + " of 2 trusted",
                down.url("/terminal").href() + " does not answer; opening " + up.url().href()}));
  EXPECT_EQ(log.text().find("Secret"), std::string::npos) << log.text();
}

// The first report comes at t0 while the page's server answers. It returns nothing, yet it starts
// a 20 s window, so the report at 19 s is ignored and not logged. The report at 20 s is acted upon
// and starts a new window: 39 s is ignored and 40 s acted upon, which leaves two log lines.
TEST(ConnectionLost, RateLimitCountsFromEveryReportActedUpon) {
  LoopbackServer down(Behaviour::refusing, Family::v4);
  LoopbackServer other(Behaviour::silent, Family::v6);
  AccessState access = access_with({down.url(), other.url()});
  const Url page = other.url("/terminal/trade");
  const Url lost_page = down.url("/terminal");
  const auto t0 = Clock::now();
  LogCapture log;

  // The page's server answers: nothing to do, but the report still starts the 20 s.
  EXPECT_FALSE(connection_lost(access, page, t0).has_value());
  EXPECT_FALSE(connection_lost(access, lost_page, t0 + 19s).has_value());
  EXPECT_TRUE(log.lines().empty());

  // 20 s on, a report from a page whose server is down is acted upon.
  const auto chosen = connection_lost(access, lost_page, t0 + 20s);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->href(), other.url().href());
  EXPECT_EQ(log.lines(), std::vector<std::string>{lost_page.href() + " does not answer; opening " +
                                                  other.url().href()});

  EXPECT_FALSE(connection_lost(access, lost_page, t0 + 39s).has_value());
  const auto again = connection_lost(access, lost_page, t0 + 40s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), other.url().href());
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(ConnectionLost, NothingToOpen) {
  const auto t0 = Clock::now();
  {
    SCOPED_TRACE("only the configured server is trusted and it is down");
    LoopbackServer configured(Behaviour::refusing, Family::v4);
    AccessState access = access_with({configured.url()});
    LogCapture log;
    EXPECT_FALSE(connection_lost(access, configured.url("/terminal"), t0).has_value());
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // The page's own server fails the page's check but would answer a second connection: it is
    // not measured again, so there is nothing else to open.
    SCOPED_TRACE("servers of the page's origin are not measured");
    // close_first fails the page's own check but would answer a second connection. The server
    // shares the page's origin and is not measured again, which the single accepted connection
    // shows. The only other server refuses, so nothing is opened and nothing is logged.
    LoopbackServer flaky(Behaviour::close_first, Family::v4);
    LoopbackServer down(Behaviour::refusing, Family::v6);
    AccessState access = access_with({down.url(), flaky.url("/other")});
    LogCapture log;
    EXPECT_FALSE(connection_lost(access, flaky.url("/terminal"), t0).has_value());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(flaky.accepted(), 1);
  }
}

}  // namespace
}  // namespace kl
