/*
 * Cleans a page's notice title and body and shows them, refusing a title that cleans down to
 * nothing.
 */
#include "services/notices.h"

#include "core/text.h"

namespace kl {

std::string clean_notice_text(std::string_view text, std::size_t limit, LineFeeds line_feeds) {
  std::string taken;
  std::size_t count = 0;
  std::size_t pos = 0;
  // count counts kept characters, not bytes, and dropped control characters do not count; trimming
  // afterwards can leave fewer than limit.
  while (pos < text.size() && count < limit) {
    const char32_t c = next_code_point(text, pos);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control && !(line_feeds == LineFeeds::keep && c == U'\n')) continue;
    append_utf8(taken, c);
    ++count;
  }
  return trim_unicode_white_space(taken);
}

Result<void> show_notice(Notifier& notifier, const std::string& title, const std::string& body) {
  const std::string clean_title = clean_notice_text(title, notice_title_limit, LineFeeds::drop);
  // A title made only of control characters or white space ends here.
  if (clean_title.empty()) return fail("a notice needs a title");
  return notifier.show(clean_title, clean_notice_text(body, notice_body_limit, LineFeeds::keep));
}

}  // namespace kl
