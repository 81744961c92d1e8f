#pragma once
// The `offered` state: what the last check found, the server a page last asked from, and whether
// an installation is running. Each member has its own guard; the locks are held only to copy or
// replace a value.
#include <atomic>
#include <mutex>
#include <optional>

#include "core/url.h"
#include "update/check.h"

namespace kl::update {

class Offered {
 public:
  // The held update: replaced by each check that finds one, never cleared.
  [[nodiscard]] std::optional<Update> held_update() const;
  void hold_update(Update update);

  // The asked-from server: set by each manual check request, never cleared.
  [[nodiscard]] std::optional<Url> asked_from() const;
  void set_asked_from(Url server);

  // Takes the installing flag in one atomic exchange: true when this caller took it, false when
  // an installation already holds it (the flag then stays with that installation).
  [[nodiscard]] bool begin_installing();
  // Clears the flag after a failed installation.
  void end_installing();
  [[nodiscard]] bool installing() const;

 private:
  mutable std::mutex held_mutex_;
  std::optional<Update> held_;
  mutable std::mutex asked_mutex_;
  std::optional<Url> asked_from_;
  std::atomic<bool> installing_{false};
};

}  // namespace kl::update
