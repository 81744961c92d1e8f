#include "services/exports.h"

#include <cstring>
#include <filesystem>
#include <vector>

#include "core/base64.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/text.h"
#include "platform/files.h"
#include "services/file_names.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

// The folder name the product used before; its statements are moved into the current folder.
constexpr std::string_view earlier_product_folder = "Lumetra";
constexpr std::string_view statements_folder = "Statements";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view zip_signature = std::string_view("PK\x03\x04", 4);

enum class ExportKind { csv, workbook, html };

// A refused name as the failure sentence shows it: in double quotes with the escapes of a JSON
// string, and DEL and the C1 controls (U+0080 to U+009F), which JSON leaves raw, escaped too.
std::string quoted_name(std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::string json = kl::quoted(name);  // valid UTF-8: invalid bytes were replaced
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    unsigned code = 0;
    if (byte == 0x7F) {
      code = 0x7F;
    } else if (byte == 0xC2 && i + 1 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(json[++i]);
    } else {
      out += json[i];
      continue;
    }
    out += "\\u00";
    out += hex[code >> 4];
    out += hex[code & 0xF];
  }
  return out;
}

ExportKind kind_of(std::string_view accepted_name) {
  if (ends_with_ascii_ci(accepted_name, ".csv")) return ExportKind::csv;
  if (ends_with_ascii_ci(accepted_name, ".xlsx")) return ExportKind::workbook;
  return ExportKind::html;
}

// The bytes to write, as pieces of the page's own text where possible, so that a CSV or HTML
// export is never copied in memory; a workbook holds its decoded bytes once. Filled in place:
// the pieces may point into `decoded`.
struct ExportBytes {
  std::string decoded;
  std::vector<std::string_view> pieces;
};

Result<void> export_bytes(ExportKind kind, std::string_view content, ExportBytes& bytes) {
  switch (kind) {
    case ExportKind::workbook: {
      auto decoded = base64_decode(trim_unicode_white_space_view(content));
      if (!decoded) return fail("the workbook is not base64: " + decoded.error());
      bytes.decoded = std::move(decoded).value();
      if (!bytes.decoded.starts_with(zip_signature))
        return fail("the workbook is not a zip archive");
      bytes.pieces = {bytes.decoded};
      break;
    }
    case ExportKind::csv:
      if (!content.starts_with(byte_order_mark)) bytes.pieces.push_back(byte_order_mark);
      bytes.pieces.push_back(content);
      break;
    case ExportKind::html:
      bytes.pieces = html_export_pieces(content);
      break;
  }
  return {};
}

std::string every_name_taken(std::string_view name) {
  return "every name up to " + numbered_name(name, kLastNameNumber) + " is taken";
}

// Moves the statements saved under the product's earlier folder name into the Statements folder.
// Only regular files move, and only from a real folder: a symbolic link on the way (to ~/.ssh, say)
// or in the folder is never followed, and folders stay where they are. Never fails the export:
// what cannot be moved stays where it is, with a line on standard error.
void move_earlier_statements(const fs::path& documents, const std::string& product_folder) {
  const std::string earlier_folder = clean_folder_name(earlier_product_folder);
  if (product_folder.empty() || iequals_ascii(product_folder, earlier_folder)) return;
  const fs::path inside = text_path(earlier_folder) / statements_folder;
  const fs::path earlier = documents / inside;
  const auto names = files::list_files_no_follow(documents, inside);
  if (!names) return;  // nothing saved under the earlier name: the usual case, not a failure

  const fs::path inside_documents = text_path(product_folder) / statements_folder;
  const fs::path statements = documents / inside_documents;
  if (auto made = files::make_folders_no_follow(documents, inside_documents); !made) {
    log_line("could not make " + path_text(statements) +
             " to move the statements into: " + made.error());
    return;
  }
  for (const std::string& name : *names) {
    const fs::path entry = earlier / text_path(name);
    bool settled = false;
    for (int number = 1; number <= kLastNameNumber && !settled; ++number) {
      const fs::path target =
          statements / text_path(number == 1 ? name : numbered_name(name, number));
      const auto move = files::move_file_no_follow(documents, inside, name, target);
      if (move && *move == files::Moved::name_taken) continue;
      if (!move)
        log_line("could not move " + path_text(entry) + " into " + path_text(target) + ": " +
                 move.error());
      settled = true;
    }
    if (!settled) {
      log_line("could not move " + path_text(entry) + " into " +
               path_text(statements / text_path(name)) + ": " + every_name_taken(name));
    }
  }
  log_if_failed(files::remove_folder_if_empty(earlier), "could not remove " + path_text(earlier));
  const fs::path earlier_parent = documents / text_path(earlier_folder);
  log_if_failed(files::remove_folder_if_empty(earlier_parent),
                "could not remove " + path_text(earlier_parent));
}

// A folder an export may be saved in: `base / inside`, made where missing below `base` without
// following a link on the way, so that what is saved in Documents stays in Documents.
struct Candidate {
  fs::path base;
  fs::path inside;
  fs::path folder() const { return inside.empty() ? base : base / inside; }
};

// Writes the export into one folder under its name or the first free numbered name. The bytes go
// to a hidden temporary file first and take the name only when complete, so a full disk or an I/O
// error never leaves a truncated export under a name the user sees.
Result<fs::path> save_in(const Candidate& candidate, const std::string& name,
                         const std::vector<std::string_view>& pieces) {
  const fs::path folder = candidate.folder();
  if (auto made = candidate.inside.empty()
                      ? files::make_folders(folder)
                      : files::make_folders_no_follow(candidate.base, candidate.inside);
      !made)
    return made.failure();
  auto temporary = files::write_hidden(folder, name, pieces);
  if (!temporary) return temporary.failure();
  return name_complete_file(*temporary, folder, name);
}

}  // namespace

std::optional<std::string> accept_export_name(std::string_view name) {
  const std::string kept = kept_name_characters(name);
  const bool known_ending = ends_with_ascii_ci(kept, ".csv") || ends_with_ascii_ci(kept, ".xlsx") ||
                            ends_with_ascii_ci(kept, ".html");
  // With the leading full stops gone, a name that ends in one of the endings and is longer than
  // it has a full stop that is not its first character.
  const std::size_t dot = kept.find('.', 1);
  if (!known_ending || kept.size() > export_name_limit || dot == std::string::npos ||
      is_device_name(kept))
    return {};
  return kept;
}

std::string clean_folder_name(std::string_view name) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = next_code_point(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<char>(c))) continue;
    append_utf8(kept, c);
  }
  std::string cleaned(trim_unicode_white_space_view(kept));
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();
  return cleaned;
}

std::size_t policy_element_offset(std::string_view html) {
  const std::size_t start = html.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
  std::size_t at = start;
  while (at < html.size() && (html[at] == ' ' || html[at] == '\t' || html[at] == '\n' ||
                              html[at] == '\f' || html[at] == '\r'))
    ++at;
  constexpr std::string_view doctype = "<!doctype";
  constexpr std::size_t doctype_bound = 1024;
  if (!iequals_ascii(html.substr(at, doctype.size()), doctype)) return start;
  // The tokenizer ends a document type declaration at its first ">", quoted or not.
  const std::size_t close = html.find('>', at + doctype.size());
  if (close == std::string_view::npos || close >= doctype_bound) return start;
  return close + 1;
}

std::vector<std::string_view> html_export_pieces(std::string_view content) {
  static constexpr std::string_view pragma = "http-equiv";
  static constexpr std::string_view written_hyphen = "&#45;";
  const std::size_t at = policy_element_offset(content);
  std::vector<std::string_view> pieces = {content.substr(0, at), export_policy_element};
  std::size_t from = at;
  for (std::size_t i = at; i + pragma.size() <= content.size(); ++i) {
    if ((content[i] | 0x20) != 'h' || !iequals_ascii(content.substr(i, pragma.size()), pragma))
      continue;
    const std::size_t hyphen = i + 4;
    pieces.push_back(content.substr(from, hyphen - from));
    pieces.push_back(written_hyphen);
    from = hyphen + 1;
    i = from - 1;
  }
  pieces.push_back(content.substr(from));
  return pieces;
}

Result<std::string> save_export(const ExportRequest& request, KnownFolders& folders,
                                Opener& opener) {
  if (request.content.size() > export_size_limit)
    return fail("the export is larger than this application saves");
  const auto accepted = accept_export_name(request.name);
  if (!accepted) return fail(quoted_name(request.name) + " is not a statement export's name");
  const ExportKind kind = kind_of(*accepted);
  const bool encoding_fits =
      kind == ExportKind::workbook ? request.encoding == "base64" : !request.encoding.has_value();
  if (!encoding_fits) return fail(*accepted + " cannot be sent that way");
  ExportBytes bytes;
  if (auto made = export_bytes(kind, request.content, bytes); !made) return made.failure();

  const std::string product_folder = clean_folder_name(request.product_name);
  const auto documents = folders.documents();
  const auto downloads = folders.downloads();
  if (documents) move_earlier_statements(*documents, product_folder);

  std::vector<Candidate> candidates;
  if (documents) {
    fs::path inside;
    if (!product_folder.empty()) inside /= text_path(product_folder);
    candidates.push_back({*documents, inside / statements_folder});
  }
  if (downloads) candidates.push_back({*downloads, {}});
  if (candidates.empty())
    return fail("this machine has neither a Documents nor a Downloads folder");

  std::optional<fs::path> saved;
  std::string last_failure;
  for (const Candidate& candidate : candidates) {
    const fs::path folder = candidate.folder();
    auto path = save_in(candidate, *accepted, bytes.pieces);
    if (path) {
      saved = std::move(path).value();
      break;
    }
    log_line("could not save " + *accepted + " in " + path_text(folder) + ": " + path.error());
    last_failure = path_text(folder) + ": " + path.error();
  }
  if (!saved) return fail(last_failure);

  if (kind == ExportKind::html) {
    if (request.open) {
      if (auto opened = opener.open_path(*saved); !opened) return opened.failure();
    }
  } else if (request.reveal.value_or(false)) {
    if (auto shown = opener.show_in_folder(*saved); !shown)
      log_line("could not show " + path_text(*saved) + " in its folder: " + shown.error());
  }
  return path_text(*saved);
}

}  // namespace kl
