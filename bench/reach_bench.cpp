// Measuring the most trusted servers there can be (33) when half of them never complete their
// connection: the whole measurement must stay within the 3.4 s bound of one check (goal: at most
// 1.05 times it), and every connecting thread must end by itself afterwards, leaving the
// process's thread count where it was.
//
// Two runs. "measure": the product's measure() over 33 loopback addresses, 16 of which drop
// every SYN; their connecting threads end at the 3 s connect timeout. "outliving": the same
// shape, but each unanswered check first takes 1 s to resolve and then meets two such socket
// addresses, so its connecting thread runs about 7 s and the waiter must give up at 3.4 s
// without it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/loopback_server.h"
#include "server/reachability.h"

namespace {

using namespace std::chrono_literals;
using kl::test_support::Behaviour;
using kl::test_support::Family;
using kl::test_support::LoopbackServer;
using Clock = std::chrono::steady_clock;

constexpr int total = 33;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Waits (at most `limit`) for the thread count to come back to `baseline`.
int settle(int baseline, Clock::duration limit, double& seconds) {
  const auto start = Clock::now();
  int now = thread_count();
  while (now > baseline && Clock::now() - start < limit) {
    std::this_thread::sleep_for(50ms);
    now = thread_count();
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return now;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* name, double took, int answered, int before, int after, int settled,
            double settle_seconds) {
  const double bound = std::chrono::duration<double>(kl::check_wait).count();
  std::printf(
      "%-9s %d servers, %d answered: %.3f s, %.3f of the 3.4 s bound (goal <= 1.05) %s; "
      "threads %d before, %d right after, %d after %.1f s more %s\n",
      name, total, answered, took, took / bound, took / bound <= 1.05 ? "ok" : "MISSED", before,
      after, settled, settle_seconds, settled == before ? "ok" : "MISSED");
}

}  // namespace

int main() {
  // Servers first, so their own threads are part of the baseline.
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int i = 0; i < total; ++i) {
    const Family family = i % 4 < 2 ? Family::v4 : Family::v6;
    servers.push_back(std::make_unique<LoopbackServer>(
        i % 2 == 0 ? Behaviour::silent : Behaviour::hanging, family));
  }
  // For the second run: pairs of hanging servers on one port number, v4 and v6.
  std::vector<std::unique_ptr<LoopbackServer>> hung_pairs;
  std::vector<std::uint16_t> hung_ports;
  while (static_cast<int>(hung_ports.size()) < total / 2) {
    auto v6 = std::make_unique<LoopbackServer>(Behaviour::hanging, Family::v6);
    try {
      auto v4 = std::make_unique<LoopbackServer>(Behaviour::hanging, Family::v4, v6->port());
      hung_ports.push_back(v6->port());
      hung_pairs.push_back(std::move(v6));
      hung_pairs.push_back(std::move(v4));
    } catch (const std::exception&) {
      // Port number taken on 127.0.0.1: pick another.
    }
  }

  {
    std::vector<kl::Url> addresses;
    for (const auto& server : servers) addresses.push_back(server->url());
    const int before = thread_count();
    const auto start = Clock::now();
    const kl::Measurement measurement = kl::measure(addresses);
    const double took = seconds_since(start);
    const int after = thread_count();
    int answered = 0;
    for (const auto& entry : measurement) answered += entry.latency ? 1 : 0;
    double settle_seconds = 0;
    const int settled = settle(before, 15s, settle_seconds);
    report("measure", took, answered, before, after, settled, settle_seconds);
  }

  {
    // Same shape as measure(): one connecting thread per address, one waiter.
    const kl::reach_internal::HostLookup slow = [](const std::string& host) {
      if (host == "kl-hung.test") {
        std::this_thread::sleep_for(1s);
        return std::vector<std::string>{"127.0.0.1", "::1"};
      }
      return std::vector<std::string>{host};
    };
    std::vector<kl::reach_internal::HostAndPort> targets;
    std::size_t next_hung = 0;
    for (int i = 0; i < total; ++i) {
      if (i % 2 == 0)
        targets.push_back({servers[i]->host(), servers[i]->port(), ""});
      else
        targets.push_back({"kl-hung.test", hung_ports[next_hung++], ""});
    }
    const int before = thread_count();
    const auto start = Clock::now();
    const auto latencies = kl::reach_internal::check_all(targets, slow);
    const double took = seconds_since(start);
    const int after = thread_count();
    int answered = 0;
    for (const auto& latency : latencies) answered += latency ? 1 : 0;
    double settle_seconds = 0;
    const int settled = settle(before, 15s, settle_seconds);
    report("outliving", took, answered, before, after, settled, settle_seconds);
  }
  return 0;
}
