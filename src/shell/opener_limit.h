#pragma once
// How often addresses may go to the system opener when nobody asked: a page that navigates away
// forty times in a row opens one browser tab, not forty. One limit for every window of the process:
// a page cannot open more tabs by spreading its requests over several windows.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/opener.h"
#include "platform/window.h"

namespace kl {

// At most one event per interval, counted from the last one admitted.
class RateLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimit(Clock clock, std::chrono::steady_clock::duration interval);

  [[nodiscard]] bool admit();

 private:
  Clock clock_;
  std::chrono::steady_clock::duration interval_;
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

class OpenerLimit {
 public:
  using Clock = RateLimit::Clock;
  explicit OpenerLimit(Clock clock, std::chrono::steady_clock::duration interval);

  // Whether an address may be handed over now. A user's gesture always may (and is not counted);
  // otherwise at most one address per interval.
  [[nodiscard]] bool admit(Gesture gesture);

 private:
  RateLimit rate_;
};

// The system opener as every window of the process reaches it, through one limit.
class OpenerHandOff {
 public:
  OpenerHandOff(Opener& opener, OpenerLimit::Clock clock,
                std::chrono::steady_clock::duration interval);

  // Hands the address to the opener when the limit admits it. The caller refuses its navigation
  // or request either way, so a failure of the opener is only logged:
  // "the default handler did not open {address}: {error}".
  void hand_over(const std::string& address, Gesture gesture);

 private:
  Opener& opener_;
  OpenerLimit limit_;
};

}  // namespace kl
