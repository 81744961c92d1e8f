#pragma once
// Whether a server answers: a plain TCP connection that the server keeps open for a moment.
// The one check used by the start-up choice, the watch, `connection_lost` and the latencies of
// the access-point list, so that there is never a second opinion on reachability.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/access.h"
#include "server/url.h"

namespace kl {

// The bounds of one check. The waiter gives up at `check_wait` after starting the connecting
// thread; that thread spends at most `connect_timeout` per socket address plus `receive_wait`.
inline constexpr std::chrono::milliseconds connect_timeout{3000};
inline constexpr std::chrono::milliseconds receive_wait{200};
inline constexpr std::chrono::milliseconds check_wait{3400};

// The check of one address: its host (an IPv6 literal without brackets) and its port, explicit
// or the scheme's default. Returns the time the connection took to establish, or none when the
// server does not answer, the address has no host or known port, or 3.4 s pass first. Blocks for
// at most 3.4 s; the connecting thread is left to finish by itself. Logs nothing.
[[nodiscard]] std::optional<std::chrono::nanoseconds> check_reachable(const Url& address);
[[nodiscard]] std::optional<std::chrono::nanoseconds> check_reachable(std::string host,
                                                                      std::uint16_t port);

// One measured server: its address and its latency, or none when it did not answer.
struct MeasuredServer {
  Url address;
  std::optional<std::chrono::nanoseconds> latency;
};
// In the order of the addresses given.
using Measurement = std::vector<MeasuredServer>;

// Checks every address at once (one thread each), so the whole list takes about 3.4 s at most
// however long it is.
[[nodiscard]] Measurement measure(const std::vector<Url>& addresses);

// The first answered entry of the preferred address's origin, however slow; otherwise the
// answered entry with the strictly smallest latency (the earlier one wins a tie); none when
// nothing answered.
[[nodiscard]] std::optional<Url> choose(const Measurement& measurement,
                                        const std::optional<Url>& preferred);

// The start-up choice: measures the trusted servers, chooses with the remembered access point
// preferred, and writes "opens {address} of {count} trusted" (the configured server's address
// when none answered). None means the main window opens the unreachable page.
[[nodiscard]] std::optional<Url> startup_choice(const AccessState& access,
                                                const std::optional<Url>& remembered);
// The same choice from a measurement of the trusted servers already taken (start-up measures
// while the host is still being built).
[[nodiscard]] std::optional<Url> startup_choice(const AccessState& access,
                                                const Measurement& measurement,
                                                const std::optional<Url>& remembered);

// The core of `connection_lost`, after the caller check. Takes the 20 s report slot first (so a
// report that finds the page's server answering also counts), checks the page's own address,
// and when it does not answer measures the trusted servers of other origins and chooses the
// fastest. Returns the address the calling window is to open (and logs "{page address} does not
// answer; opening {chosen address}"), or none when nothing is to be done. Blocks for up to about
// 7 s: run it on a worker.
inline constexpr std::chrono::seconds report_interval{20};
[[nodiscard]] std::optional<Url> connection_lost(AccessState& access, const Url& page_address,
                                                 std::chrono::steady_clock::time_point now);

namespace reach_internal {

// Turns a host into the names the system resolver is asked for. The product resolves the host
// itself; tests map a made-up name to loopback literals of both families, or take their time
// first, because this machine's resolver offers no loopback name with two addresses.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;

[[nodiscard]] std::optional<std::chrono::nanoseconds> check_reachable(std::string host,
                                                                      std::uint16_t port,
                                                                      HostLookup lookup);

}  // namespace reach_internal

}  // namespace kl
