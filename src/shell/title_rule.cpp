#include "shell/title_rule.h"

#include <array>

#include "core/text.h"

namespace kl {

namespace {

// Names the broker's pages have been seen to carry as their whole title or after a dash; tried
// in this order.
constexpr std::array<std::string_view, 4> product_names = {"Lumetra Admin", "Lumetra",
                                                           "Lumetra Manager", "Trading terminal"};

constexpr std::string_view em_dash_separator = " \xE2\x80\x94 ";  // space, U+2014, space

bool starts_with_counter(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  return digits > 0 && text.substr(digits).starts_with(" - ");
}

}  // namespace

std::string window_title(std::string_view page_title, std::string_view product_name) {
  const std::string title = trim_unicode_white_space(page_title);
  if (title.empty()) return std::string(product_name);
  for (const std::string_view name : product_names)
    if (iequals_ascii(title, name)) return std::string(product_name);
  if (title == product_name) return std::string(product_name);
  // "12 - Orders": a page that counts something in its title keeps it as it stands.
  if (starts_with_counter(title)) return title;
  if (std::string_view(title).ends_with(product_name)) return title;
  for (const std::string_view name : product_names) {
    const std::size_t tail = em_dash_separator.size() + name.size();
    if (title.size() < tail) continue;
    const std::string_view end = std::string_view(title).substr(title.size() - tail);
    if (end.starts_with(em_dash_separator) && end.ends_with(name)) {
      std::string out = title.substr(0, title.size() - tail);
      out += em_dash_separator;
      out += product_name;
      return out;
    }
  }
  std::string out = title;
  out += em_dash_separator;
  out += product_name;
  return out;
}

}  // namespace kl
