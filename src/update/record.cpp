/*
 * Builds the record the update page reads and turns it into a start-up script. record_for_state
 * fills the members every record shares from RecordContext, and record_for_offer builds on it with
 * the update's own versions, date and prepared notes. record_script serialises through record_json
 * and then script_safe_json. The functions keep no state, so each call builds and returns its own
 * record.
 */
#include "update/record.h"

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/text.h"

namespace kl::update {
namespace {

// An absent value becomes JSON null, so every optional member is still written, as null rather
// than left out.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

// Each enumerator returns inside the switch; the trailing return only answers a value outside
// them.
const char* state_text(UpdateState state) {
  switch (state) {
    case UpdateState::offer:
      return "offer";
    case UpdateState::checking:
      return "checking";
    case UpdateState::current:
      return "current";
    case UpdateState::unreachable:
      return "unreachable";
  }
  return "checking";
}

std::optional<std::string> record_server(const Url& server) {
  // A URL with no host, or with an empty one, leaves server absent, which record_json writes as
  // null.
  if (!server.has_host() || server.host.empty()) return std::nullopt;
  return server.host_and_port();
}

UpdateRecord record_for_state(const RecordContext& context, const Url& server, UpdateState state) {
  UpdateRecord record;
  record.name = context.product_name;
  record.state = state;
  record.current = context.running.text();
  // Until an offer replaces them, current and version both hold the running version's text, e.g.
  // "1.4.0" twice.
  record.version = record.current;
  record.publisher = context.publisher;
  record.server = record_server(server);
  record.theme = context.theme;
  // The logo reaches the page inline as a data URL, built from the embedded bytes.
  record.logo = "data:image/png;base64," + base64_encode(context.logo_png);
  return record;
}

UpdateRecord record_for_offer(const RecordContext& context, const Url& server,
                              const Update& update) {
  // The shared members come from record_for_state; the update's own current version then replaces
  // the running one.
  UpdateRecord record = record_for_state(context, server, UpdateState::offer);
  record.current = update.current_version;
  record.version = update.version;
  if (update.date) record.date = calendar_date_text(*update.date);
  if (update.notes) record.notes = prepare_notes(*update.notes, update.version);
  return record;
}

std::optional<std::string> prepare_notes(std::string_view notes, std::string_view version) {
  const std::string_view trimmed = trim_unicode_white_space_view(notes);
  if (trimmed.empty()) return std::nullopt;
  // Notes that only repeat the stock sentence for this version, e.g. "Version 1.5.0 of the Windows
  // terminal." for version 1.5.0, carry nothing and are dropped.
  if (trimmed == "Version " + std::string(version) + " of the Windows terminal.") {
    return std::nullopt;
  }
  constexpr std::size_t limit = 4000;
  std::size_t pos = 0;
  std::size_t count = 0;
  // Counts characters, not bytes: the loop steps pos with next_code_point until 4000 are counted
  // or the text ends, so pos is then a byte offset on a character boundary.
  while (pos < trimmed.size() && count < limit) {
    (void)next_code_point(trimmed, pos);
    ++count;
  }
  // A 4001-character note leaves pos short of the end, so the first 4000 characters are kept and
  // an ellipsis is added; a note of exactly 4000 comes back whole.
  if (pos < trimmed.size()) return std::string(trimmed.substr(0, pos)) + "\u2026";
  return std::string(trimmed);
}

Result<std::string> record_json(const UpdateRecord& record) {
  nlohmann::ordered_json out;
  out["name"] = record.name;
  out["product"] = record.product;
  out["state"] = state_text(record.state);
  out["current"] = record.current;
  out["version"] = record.version;
  out["date"] = optional_json(record.date);
  out["publisher"] = optional_json(record.publisher);
  out["server"] = optional_json(record.server);
  out["notes"] = optional_json(record.notes);
  out["error"] = optional_json(record.error);
  out["theme"] = record.theme == Theme::light ? "light" : "dark";
  out["width"] = record.width;
  out["logo"] = record.logo;
  // dump throws on text that is not valid UTF-8; the exception becomes a failure here instead of
  // leaving the function.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

std::string script_safe_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // Inside a script element a raw "</script>" would end the script early; the escape means the
    // same inside a JSON string, and JSON outside strings never holds '<'.
    if (c == '<') {
      out += "\\u003C";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // These three bytes are the UTF-8 form of U+2028 or U+2029, which older JavaScript does not
      // allow raw in string literals; they become one six-character escape, and the two trailing
      // bytes are skipped.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string record_script(const UpdateRecord& record) {
  auto json = record_json(record);
  // A record that cannot be serialised still yields a valid script, with an empty object in its
  // place.
  return "window.__UPDATE__ = " + (json ? script_safe_json(*json) : std::string("{}")) + ";";
}

}  // namespace kl::update
