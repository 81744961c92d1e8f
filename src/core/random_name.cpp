/*
 * Builds a suffix from 36 lower-case letters and digits, each drawn from std::random_device,
 * falling back to a clock-seeded generator when that throws.
 */
#include "core/random_name.h"

#include <chrono>
#include <exception>
#include <random>

namespace kl {

std::string random_name_suffix(std::size_t length) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  constexpr std::size_t count = sizeof digits - 1;
  std::string out;
  out.reserve(length);
  try {
    std::random_device random;
    while (out.size() < length) out += digits[random() % count];
    return out;
  } catch (const std::exception&) {
    // Drops any characters drawn before the throw, so the fallback fills the whole length.
    out.clear();
  }
  std::mt19937_64 clock_seeded(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  while (out.size() < length) out += digits[clock_seeded() % count];
  return out;
}

}  // namespace kl
