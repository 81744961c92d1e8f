// Measuring the most trusted servers there can be (33) when half of them never complete their
// connection: the whole measurement must stay within the 3.4 s bound of one check (goal: at most
// 1.05 times it), and every connecting thread must end by itself afterwards, leaving the
// process's thread count where it was.
//
// Two runs. "measure": the product's measure() over 33 loopback addresses, 16 of which drop
// every SYN; their connecting threads end at the 3 s connect timeout. It is repeated (--rounds,
// default 3): the first look-up of the system's proxy settings starts the system library's own
// threads (GLib's worker "gmain" and the settings store's "dconf worker" here), which stay for the
// life of the process as in any GTK program; every round after the first must come back to the
// count the first one settled at, and no thread of this program's own may be left over.
// "outliving": the same shape, but each unanswered check first takes 1 s to resolve and then
// meets two such socket addresses, so its connecting thread runs about 7 s and the waiter must
// give up at 3.4 s without it.
//
// Usage: reach_bench [--rounds N] [--servers N] (servers: 2 to 200, default 33)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

int total = 33;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The short names of this process's threads, with how many carry each.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

// The names in `after` beyond those in `before`, as "name xN, ...".
std::string added_names(const std::map<std::string, int>& before,
                        const std::map<std::string, int>& after) {
  std::string text;
  for (const auto& [name, count] : after) {
    const auto found = before.find(name);
    const int added = count - (found == before.end() ? 0 : found->second);
    if (added <= 0) continue;
    if (!text.empty()) text += ", ";
    text += "\"" + name + "\" x" + std::to_string(added);
  }
  return text.empty() ? "none" : text;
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
            double settle_seconds, const std::string& verdict) {
  const double bound = std::chrono::duration<double>(kl::check_wait).count();
  std::printf(
      "%-9s %d servers, %d answered: %.3f s, %.3f of the 3.4 s bound (goal <= 1.05) %s; "
      "threads %d before, %d right after, %d after %.1f s more %s\n",
      name, total, answered, took, took / bound, took / bound <= 1.05 ? "ok" : "MISSED", before,
      after, settled, settle_seconds, verdict.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--servers") == 0) total = std::atoi(argv[i + 1]);
  }
  if (rounds < 1 || total < 2 || total > 200) {
    std::fprintf(stderr, "usage: %s [--rounds N>=1] [--servers 2..200]\n", argv[0]);
    return 2;
  }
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
    const int first_before = thread_count();
    const auto names_before = thread_names();
    int first_settled = -1;
    bool grew = false;
    for (int round = 1; round <= rounds; ++round) {
      const int before = thread_count();
      const auto start = Clock::now();
      const kl::Measurement measurement = kl::measure(addresses);
      const double took = seconds_since(start);
      const int after = thread_count();
      int answered = 0;
      for (const auto& entry : measurement) answered += entry.latency ? 1 : 0;
      double settle_seconds = 0;
      // The first round comes back to the count before any check, or gives up after 15 s; later
      // rounds to the count the first settled at.
      const int target = round == 1 ? before : first_settled;
      const int settled = settle(target, 15s, settle_seconds);
      if (round == 1) first_settled = settled;
      grew = grew || settled > first_settled;
      char name[32];
      std::snprintf(name, sizeof name, "measure %d", round);
      std::string verdict = settled == target ? "ok" : "MISSED";
      if (round == 1 && settled != target)
        verdict = "(more: " + added_names(names_before, thread_names()) + ")";
      report(name, took, answered, before, after, settled, settle_seconds, verdict);
    }
    // Left over beyond the count before the first check, by thread name. The connecting threads
    // carry this program's name; the system library's threads their own.
    const auto names_after = thread_names();
    const std::string main_name = std::filesystem::path(argv[0]).filename().string().substr(0, 15);
    const auto own_before = names_before.count(main_name) ? names_before.at(main_name) : 0;
    const auto own_after = names_after.count(main_name) ? names_after.at(main_name) : 0;
    const bool own_left = own_after > own_before;
    std::printf(
        "threads over %d rounds of %d servers: %d before the first check, %d after each round "
        "settled%s; left over: %s; %s\n",
        rounds, total, first_before, first_settled, grew ? " (grew in a later round)" : "",
        added_names(names_before, names_after).c_str(),
        !grew && !own_left ? "ok (bounded: the system library's threads, started once)" : "MISSED");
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
    report("outliving", took, answered, before, after, settled, settle_seconds,
           settled == before ? "ok" : "MISSED");
  }
  return 0;
}
