// `access_points` over the most trusted servers there can be (the configured server and 32 access
// points) when half of them never complete their connection: the command's whole measuring, from
// copying the list to the finished reply, against the 3.4 s bound of one check (goal: at most
// 1.05 times it). One line, for bench/access_bench.py to print beside the memory figures.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "server/access_points.h"
#include "server/loopback_server.h"

int main() {
  using kl::test_support::Behaviour;
  using kl::test_support::LoopbackServer;
  constexpr int total = 33;
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int i = 0; i < total; ++i)
    servers.push_back(
        std::make_unique<LoopbackServer>(i % 2 == 0 ? Behaviour::silent : Behaviour::hanging));
  std::vector<kl::AccessPoint> points;
  for (int i = 1; i < total; ++i)
    points.push_back({"P" + std::to_string(i), servers[i]->url(), std::nullopt});
  const kl::Url configured = servers[0]->url();
  kl::AccessState access(configured, std::nullopt, std::nullopt,
                         kl::build_trusted_list(configured, points));

  const auto start = std::chrono::steady_clock::now();
  const auto reply = kl::measure_access_points(access, servers[2]->url("/terminal"));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int answered = 0, here = 0;
  for (const auto& point : reply.at("points")) {
    answered += point.at("latency_ms").is_null() ? 0 : 1;
    here += point.at("here").get<bool>() ? 1 : 0;
  }
  const double bound = std::chrono::duration<double>(kl::check_wait).count();
  std::printf(
      "access_points: %zu servers, %d answered, %d here: %.3f s against the %.1f s bound: "
      "%.3f (goal <= 1.05) %s\n",
      reply.at("points").size(), answered, here, took, bound, took / bound,
      took / bound <= 1.05 && answered == (total + 1) / 2 && here == 1 ? "ok" : "MISSED");
  return 0;
}
