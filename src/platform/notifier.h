#pragma once
// The desktop's notification service: shows one notice for this application.
#include <string>

#include "core/result.h"

namespace kl {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the notice over and returns without waiting for it to appear. Whether it is shown in
  // the end is not reported back; a failure here means it could not even be handed over.
  [[nodiscard]] virtual Result<void> show(const std::string& title, const std::string& body) = 0;
};

}  // namespace kl
