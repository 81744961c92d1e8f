#pragma once
// `connection_lost`: a broker's page lost its connection; open another trusted server when its
// own does not answer.
#include <chrono>
#include <optional>

#include "core/url.h"
#include "server/access.h"

namespace kl {

inline constexpr std::chrono::seconds report_interval{20};

// The core of `connection_lost`, after the caller check. Takes the 20 s report slot first (so a
// report that finds the page's server answering also counts), checks the page's own address,
// and when it does not answer measures the trusted servers of other origins and chooses the
// fastest. Returns the address the calling window is to open (and logs "{page address} does not
// answer; opening {chosen address}"), or none when nothing is to be done. Blocks for up to about
// 7 s: run it on a worker.
[[nodiscard]] std::optional<Url> connection_lost(AccessState& access, const Url& page_address,
                                                 std::chrono::steady_clock::time_point now);

}  // namespace kl
