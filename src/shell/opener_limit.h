#pragma once
// How often addresses may go to the system opener when nobody asked: a page that navigates away
// forty times in a row opens one browser tab, not forty.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/window.h"

namespace kl {

class OpenerLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit OpenerLimit(Clock clock, std::chrono::steady_clock::duration interval);

  // Whether an address may be handed over now. A user's gesture always may (and is not counted);
  // otherwise at most one address per interval.
  [[nodiscard]] bool admit(Gesture gesture);

 private:
  Clock clock_;
  std::chrono::steady_clock::duration interval_;
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace kl
