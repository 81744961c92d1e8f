#include "shell/opener_limit.h"

namespace kl {

OpenerLimit::OpenerLimit(Clock clock, std::chrono::steady_clock::duration interval)
    : clock_(std::move(clock)), interval_(interval) {}

bool OpenerLimit::admit(Gesture gesture) {
  if (gesture == Gesture::user) return true;
  const auto now = clock_();
  std::lock_guard guard(lock_);
  if (last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

}  // namespace kl
