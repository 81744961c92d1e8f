#pragma once
// Statement exports: the broker's page hands over a finished CSV table, workbook or HTML page;
// the shell checks it, saves it in the user's Documents (or else Downloads) folder and shows it.
// Runs after the gateway has read the arguments and admitted the caller.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "platform/known_folders.h"
#include "platform/opener.h"

namespace kl {

// The content as received, before any decoding, may be this long and no longer.
inline constexpr std::size_t export_size_limit = 16 * 1024 * 1024;
inline constexpr std::size_t export_name_limit = 120;

// Put into every HTML export so that, opened in a browser, it shows its own inline styles and
// data: images and does nothing else: no script, no request, no frame, no form that sends.
inline constexpr std::string_view export_policy_element =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
    "'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'\">";
static_assert(export_policy_element.size() == 151);

struct ExportRequest {
  std::string name;     // the file name the page proposes
  std::string content;  // move the page's text in: it is read in place, never copied whole
  bool open = false;    // HTML exports: open in the default program
  std::optional<std::string> encoding;  // "base64" for workbooks, absent otherwise
  std::optional<bool> reveal;           // CSV and workbooks: show selected in the folder
  std::string product_name = app_config().product_name;
};

// Checks, saves and shows one export; answers the full path of the saved file, or one failure
// text for the page. Writes its standard-error lines through log_line.
[[nodiscard]] Result<std::string> save_export(const ExportRequest& request, KnownFolders& folders,
                                              Opener& opener);

// The parts of save_export with rules of their own.

// The proposed name reduced to letters, digits, "-", "." and "_" without leading full stops;
// absent unless it ends in .csv, .xlsx or .html (any letter case), fits the name limit and is
// not a name Windows keeps for a device ("CON.csv", is_device_name).
[[nodiscard]] std::optional<std::string> accept_export_name(std::string_view name);

// A name made safe as a folder name: control characters and "*/:<>?\| dropped, white space
// trimmed, trailing full stops and spaces removed. May come out empty.
[[nodiscard]] std::string clean_folder_name(std::string_view name);

// Where the policy element goes: before everything else of the content, so that the browser has
// the policy in force, in the document's head, before it reads a byte the page wrote; only a
// byte-order mark, white space and a document type declaration ("<!DOCTYPE ...>", any letter
// case, ending within the first 1024 bytes), when the content opens with them, stay in front, so
// that the document keeps its standards mode. Nothing else of the markup is looked at.
[[nodiscard]] std::size_t policy_element_offset(std::string_view html);

// An HTML export's bytes, as pieces of the content and of the shell's own text: the policy element
// at policy_element_offset, and the content with every "http-equiv" (any letter case) written
// "http&#45;equiv". The policy cannot stop a refresh (<meta http-equiv="refresh">) from sending
// the statement anywhere, and an attribute name takes no character reference: no meta element of
// the content acts on the browser, while the text of the page reads as before.
[[nodiscard]] std::vector<std::string_view> html_export_pieces(std::string_view content);

}  // namespace kl
