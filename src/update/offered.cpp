/*
 * Holds the state shared between an update check and an installation: the update last offered and
 * the server it was asked from, each behind its own mutex, and an atomic flag that lets one
 * installation run at a time.
 */
#include "update/offered.h"

#include <utility>

namespace kl::update {

std::optional<Update> Offered::held_update() const {
  std::lock_guard lock(held_mutex_);
  return held_;
}

void Offered::hold_update(Update update) {
  std::optional<Update> previous(std::move(update));
  {
    std::lock_guard lock(held_mutex_);
    held_.swap(previous);
  }
  // The update it replaced is dropped here, outside the lock.
}

std::optional<Url> Offered::asked_from() const {
  std::lock_guard lock(asked_mutex_);
  return asked_from_;
}

void Offered::set_asked_from(Url server) {
  std::optional<Url> previous(std::move(server));
  {
    std::lock_guard lock(asked_mutex_);
    asked_from_.swap(previous);
  }
}

bool Offered::begin_installing() {
  // exchange returns the old value, so only the caller that turns false into true gets true.
  return !installing_.exchange(true);
}

void Offered::end_installing() {
  installing_.store(false);
}

bool Offered::installing() const {
  return installing_.load();
}

}  // namespace kl::update
