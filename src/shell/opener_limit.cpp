/*
 * Admits hand-offs to the system opener. RateLimit lets one event through per interval, measured
 * from the last admitted one. OpenerLimit sends gestured requests to a count of activations and
 * ungestured ones to a shared rate. OpenerHandOff applies the limit before opening and only logs
 * an opener failure.
 */
#include "shell/opener_limit.h"

#include "core/log.h"
#include "core/url.h"

namespace kl {

RateLimit::RateLimit(Clock clock, std::chrono::steady_clock::duration interval)
    : clock_(std::move(clock)), interval_(interval) {}

bool RateLimit::admit() {
  const auto now = clock_();
  std::lock_guard guard(lock_);
  // A refused event does not move last_. With a 1 s interval, an event admitted at 0 makes one at
  // 0.5 s refused and one at 1.0 s admitted.
  if (last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

OpenerLimit::OpenerLimit(Clock clock, std::chrono::steady_clock::duration interval)
    : rate_(clock, interval), unnumbered_(std::move(clock), interval) {}

bool OpenerLimit::admit(Gesture gesture, Activation activation) {
  if (gesture == Gesture::user) return spend_activation(activation);
  return rate_.admit();
}

bool OpenerLimit::spend_activation(Activation activation) {
  if (!activation) return unnumbered_.admit();
  std::lock_guard guard(lock_);
  // A numbered activation passes only if it is greater than the last one spent: after 5, both 5
  // and 3 are refused and 6 passes.
  if (last_spent_ && *activation <= *last_spent_) return false;
  last_spent_ = *activation;
  return true;
}

OpenerHandOff::OpenerHandOff(Opener& opener, OpenerLimit::Clock clock,
                             std::chrono::steady_clock::duration interval)
    : opener_(opener), limit_(std::move(clock), interval) {}

void OpenerHandOff::hand_over(const std::string& address, Gesture gesture, Activation activation) {
  if (!limit_.admit(gesture, activation)) return;
  hand_over_spent(address);
}

bool OpenerHandOff::spend_activation(Activation activation) {
  return limit_.spend_activation(activation);
}

void OpenerHandOff::hand_over_spent(const std::string& address) {
  log_if_failed(opener_.open_address(address),
                "the default handler did not open " + loggable_address(address));
}

}  // namespace kl
