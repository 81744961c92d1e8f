#include "shell/opener_limit.h"

#include "core/log.h"
#include "core/url.h"

namespace kl {

RateLimit::RateLimit(Clock clock, std::chrono::steady_clock::duration interval)
    : clock_(std::move(clock)), interval_(interval) {}

bool RateLimit::admit() {
  const auto now = clock_();
  std::lock_guard guard(lock_);
  if (last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

OpenerLimit::OpenerLimit(Clock clock, std::chrono::steady_clock::duration interval)
    : rate_(std::move(clock), interval) {}

bool OpenerLimit::admit(Gesture gesture) {
  if (gesture == Gesture::user) return true;
  return rate_.admit();
}

OpenerHandOff::OpenerHandOff(Opener& opener, OpenerLimit::Clock clock,
                             std::chrono::steady_clock::duration interval)
    : opener_(opener), limit_(std::move(clock), interval) {}

void OpenerHandOff::hand_over(const std::string& address, Gesture gesture) {
  if (!limit_.admit(gesture)) return;
  log_if_failed(opener_.open_address(address),
                "the default handler did not open " + loggable_address(address));
}

}  // namespace kl
