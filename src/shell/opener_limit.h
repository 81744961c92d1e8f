#pragma once
// How often addresses may go to the system opener when nobody asked: a page that navigates away
// forty times in a row opens one browser tab, not forty; and how much one click buys: a handler
// that asks sixty times opens one window or one tab, as a browser's pop-up rule has it. One limit
// for every window of the process: a page cannot open more by spreading its requests over
// several windows.
#include <chrono>
#include <cstdint>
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

  // Whether an address may be handed over now. Without the user's gesture at most one address per
  // interval; with it, once for the click or key press it came from (spend_activation), and
  // without taking the page's slot.
  [[nodiscard]] bool admit(Gesture gesture, Activation activation);

  // Spends a click or key press: true the first time, false for every later request of the same
  // one (or of one before it). A press the engine could not number passes at most once per
  // interval, counted apart from the page's slot.
  [[nodiscard]] bool spend_activation(Activation activation);

 private:
  RateLimit rate_;
  RateLimit unnumbered_;
  std::mutex lock_;
  std::optional<std::uint64_t> last_spent_;
};

// The system opener as every window of the process reaches it, through one limit.
class OpenerHandOff {
 public:
  OpenerHandOff(Opener& opener, OpenerLimit::Clock clock,
                std::chrono::steady_clock::duration interval);

  // Hands the address to the opener when the limit admits it. The caller refuses its navigation
  // or request either way, so a failure of the opener is only logged:
  // "the default handler did not open {address}: {error}".
  void hand_over(const std::string& address, Gesture gesture, Activation activation = {});

  // The limit's one window or tab per click, for a caller that opens a window itself.
  [[nodiscard]] bool spend_activation(Activation activation);
  // Hands over an address whose click was spent already (spend_activation).
  void hand_over_spent(const std::string& address);

 private:
  Opener& opener_;
  OpenerLimit limit_;
};

}  // namespace kl
