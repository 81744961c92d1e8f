/*
 * Reduces a name a page proposes to a fit form and gives a finished temporary file its final name.
 * name_complete_file tries the plain name, then numbered_name's forms from 2 up to
 * kLastNameNumber, moving without replacing. It flushes the folder once a move lands, and removes
 * the temporary file when no move does.
 */
#include "services/file_names.h"

#include "core/log.h"
#include "core/path_text.h"
#include "core/text.h"
#include "platform/files.h"

namespace kl {

std::string kept_name_characters(std::string_view name) {
  std::string kept;
  for (const char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_')
      kept += c;
  }
  // When the name is all full stops, or empty, the search gives npos and everything is erased:
  // "../x.csv" keeps "..x.csv", then "x.csv"; "..." becomes empty.
  const std::size_t first = kept.find_first_not_of('.');
  kept.erase(0, first == std::string::npos ? kept.size() : first);
  return kept;
}

bool is_device_name(std::string_view name) {
  // Without a full stop, find gives npos and the whole name is the stem.
  std::string stem(name.substr(0, name.find('.')));
  // Windows also drops spaces at the end of the device's part ("CON .txt").
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  const std::string lower = ascii_lower(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  // Only the digits 1 to 9 count: "COM0" and "COM10" are not device names.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

std::string numbered_name(std::string_view name, int number) {
  const std::string suffix = " (" + std::to_string(number) + ")";
  const std::size_t dot = name.rfind('.');
  // dot == 0 keeps a leading full stop in the stem, and the last full stop decides: "a.tar.gz"
  // with 2 gives "a.tar (2).gz".
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + suffix;
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

Result<std::filesystem::path> name_complete_file(const std::filesystem::path& temporary,
                                                 const std::filesystem::path& folder,
                                                 const std::string& name) {
  // Stays the answer when every name is taken; a failed move replaces it.
  Result<std::filesystem::path> named =
      fail("every name up to " + numbered_name(name, kLastNameNumber) + " is taken");
  for (int number = 1; number <= kLastNameNumber; ++number) {
    const auto target = folder / text_path(number == 1 ? name : numbered_name(name, number));
    const auto move = files::move_no_replace(temporary, target);
    if (move && *move == files::Moved::name_taken) continue;
    if (!move) {
      named = move.failure();
      break;
    }
    // The file is complete under its name already; only the name's durability is at stake.
    log_if_failed(files::flush_folder(folder), "could not flush " + path_text(folder));
    return target;
  }
  log_if_failed(files::remove_file(temporary), "could not remove " + path_text(temporary));
  return named;
}

}  // namespace kl
