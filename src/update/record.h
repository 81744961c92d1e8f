#pragma once
// The update-window record (`window.__UPDATE__`): everything the update page shows, handed to it
// before it loads, and the answer of `run_update_check`.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/url.h"
#include "platform/window.h"
#include "update/check.h"
#include "update/version.h"

namespace kl::update {

// What the update page shows: an update on offer, a check under way, the running version being the
// latest, or a server that did not answer.
enum class UpdateState { offer, checking, current, unreachable };

// The state as the page reads it: "offer", "checking", "current", "unreachable".
[[nodiscard]] const char* state_text(UpdateState state);

// The thirteen members, in the order they are written.
struct UpdateRecord {
  std::string name;
  std::string product = "trader";
  UpdateState state = UpdateState::checking;
  std::string current;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> publisher;
  std::optional<std::string> server;
  std::optional<std::string> notes;
  std::optional<std::string> error;
  Theme theme = Theme::dark;  // written "light" or "dark"
  int width = 520;
  std::string logo;  // "data:image/png;base64,..."
};

// What every record takes from the running application.
struct RecordContext {
  std::string product_name;              // "Kestia Lumetra"
  Version running;                       // the running version
  std::optional<std::string> publisher;  // from the packaging settings
  Theme theme = Theme::dark;             // the main window's, dark when there is none
  std::string_view logo_png;             // the embedded logo's bytes
};

// The record for checking, current or unreachable (the caller sets `error` for the last).
[[nodiscard]] UpdateRecord record_for_state(const RecordContext& context, const Url& server,
                                            UpdateState state);

// The record offering an update.
[[nodiscard]] UpdateRecord record_for_offer(const RecordContext& context, const Url& server,
                                            const Update& update);

// `server`: the host, with ":" and the port when the address names one; nothing without a host.
[[nodiscard]] std::optional<std::string> record_server(const Url& server);

// The release notes as the page receives them: trimmed; nothing when empty or when they only
// repeat "Version {version} of the Windows terminal."; cut to 4000 characters (Unicode scalar
// values) followed by "…" when longer.
[[nodiscard]] std::optional<std::string> prepare_notes(std::string_view notes,
                                                       std::string_view version);

// The record as JSON, members in order, without white space. Fails on text that is not UTF-8.
[[nodiscard]] Result<std::string> record_json(const UpdateRecord& record);

// JSON that can stand inside a script: every "<" as \u003C, U+2028 as \u2028, U+2029 as \u2029.
[[nodiscard]] std::string script_safe_json(std::string_view json);

// The update window's first initialisation script: "window.__UPDATE__ = {json};", with "{}"
// standing in for a record that cannot be written as JSON.
[[nodiscard]] std::string record_script(const UpdateRecord& record);

}  // namespace kl::update
