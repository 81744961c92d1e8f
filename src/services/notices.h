#pragma once
// Desktop notices asked for by the broker's page: cleaned of control characters, capped, and
// refused without a title.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/notifier.h"

namespace kl {

inline constexpr std::size_t notice_title_limit = 120;
inline constexpr std::size_t notice_body_limit = 500;

// Whether a line feed survives the cleaning: in a body, not in a title.
enum class LineFeeds { drop, keep };

// Drops C0 and C1 control characters (except line feeds with `LineFeeds::keep`), takes at most
// `limit` of the remaining characters (Unicode scalar values), then trims Unicode white space.
[[nodiscard]] std::string clean_notice_text(std::string_view text, std::size_t limit,
                                            LineFeeds line_feeds);

// `show_notice`, after the gateway's caller check. Fails with "a notice needs a title".
[[nodiscard]] Result<void> show_notice(Notifier& notifier, const std::string& title,
                                       const std::string& body);

}  // namespace kl
