#include "platform/notification_area.h"

#include "core/text.h"

namespace kl {

NotificationAreaText notification_area_text(std::string_view title, std::string_view body) {
  // One code unit of each array is the terminating zero.
  return {utf16_prefix(title, notification_area_title_units - 1),
          utf16_prefix(body, notification_area_body_units - 1)};
}

}  // namespace kl
