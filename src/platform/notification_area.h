#pragma once
// What a notice hands to the Windows notification area. Its structure (NOTIFYICONDATAW) carries
// the title and the body in arrays of a fixed size, in UTF-16 code units with the terminating
// zero: 64 for the title (szInfoTitle), 256 for the body (szInfo). A longer text is cut after the
// last whole character that fits, so a surrogate pair is never split. Host-neutral: the Windows
// notifier copies these texts into the structure, and the cut is tested on every system.
#include <cstddef>
#include <string>
#include <string_view>

namespace kl {

inline constexpr std::size_t notification_area_title_units = 64;
inline constexpr std::size_t notification_area_body_units = 256;

struct NotificationAreaText {
  std::u16string title;  // at most notification_area_title_units - 1 code units
  std::u16string body;   // at most notification_area_body_units - 1 code units
};

// The notice's title and body (plain UTF-8 text, as the notice service cleaned them) as the
// notification area takes them.
[[nodiscard]] NotificationAreaText notification_area_text(std::string_view title,
                                                          std::string_view body);

}  // namespace kl
