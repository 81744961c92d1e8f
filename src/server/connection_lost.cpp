/*
 * Decides what a page should open after its connection is lost: reports are rate-limited, the
 * page's own server is rechecked, and trusted servers of other origins are measured so that the
 * fastest one answering is returned.
 */
#include "server/connection_lost.h"

#include <utility>
#include <vector>

#include "core/log.h"
#include "server/reachability.h"
#include "server/server_address.h"

namespace kl {

std::optional<Url> connection_lost(AccessState& access, const Url& page_address,
                                   std::chrono::steady_clock::time_point now) {
  if (!access.take_report_slot(now, report_interval)) return std::nullopt;
  if (check_reachable(page_address)) return std::nullopt;
  // The page's own origin is left out, since it was just found not answering.
  std::vector<Url> others;
  for (auto& address : access.trusted_addresses())
    if (!same_origin(address, page_address)) others.push_back(std::move(address));
  // With no preferred origin, the lowest latency wins and the earlier entry wins a tie; none when
  // no server answered.
  std::optional<Url> chosen = choose(measure(others), std::nullopt);
  if (chosen)
    log_line(loggable_href(page_address) + " does not answer; opening " + loggable_href(*chosen));
  return chosen;
}

}  // namespace kl
