/*
 * Handles the downloads the web engine starts, in the order of the DownloadHandler calls. First
 * admit refuses frames and any page or target that is not trusted. Then destination picks a
 * cleaned name and a free hidden temporary path in the Downloads folder. Last, finished either
 * removes the temporary file or gives the file its final name, then tells the user through the
 * notifier. Each refusal or failure is logged with the address in loggable form.
 */
#include "shell/downloads.h"

#include "core/log.h"
#include "core/path_text.h"
#include "core/random_name.h"
#include "platform/files.h"
#include "services/file_names.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

// The byte limit clean_download_name applies to the cleaned name, with the ending kept.
constexpr std::size_t download_name_limit = 120;

// Only http and https addresses count; any other scheme is refused even when its host is trusted.
bool trusted_web_address(const AccessState& access, const Url& url) {
  return (url.scheme == "https" || url.scheme == "http") && access.is_trusted(url);
}

// A hidden name in `folder` that nothing has at this moment; the engine refuses to write over
// anything that appears there meanwhile.
std::optional<fs::path> temporary_name(const fs::path& folder, const std::string& name) {
  // Tries at most 16 random suffixes. For "report.pdf" a candidate looks like ".report.pdf.<ten
  // random characters>.part" inside the folder.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = folder / text_path("." + name + "." + random_name_suffix(10) + ".part");
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as taken. Any error
    // other than not-found also rejects the candidate.
    if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) return candidate;
  }
  return std::nullopt;
}

// Takes back the engine's temporary file: it may be absent when the engine failed before writing.
void take_back(const fs::path& temporary) {
  std::error_code error;
  // A missing file is the normal case after an early engine failure, so it is skipped without
  // logging.
  if (fs::symlink_status(temporary, error).type() == fs::file_type::not_found) return;
  log_if_failed(files::remove_file(temporary), "could not remove " + path_text(temporary));
}

}  // namespace

std::string clean_download_name(std::string_view suggested) {
  // Keeps only what follows the last slash or backslash, so "a/b\\c.txt" becomes "c.txt".
  const std::size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string kept = kept_name_characters(suggested);
  if (kept.size() > download_name_limit) {
    const std::size_t dot = kept.rfind('.');
    // The ending from the last dot is kept when it is at most 16 bytes and the dot is not the
    // first character. For example, a 130-byte name ending in ".pdf" keeps its first 116 bytes
    // plus ".pdf", for 120 in all; a longer or absent ending is simply cut at 120.
    const std::size_t ending =
        dot != std::string::npos && dot > 0 && kept.size() - dot <= 16 ? kept.size() - dot : 0;
    kept = kept.substr(0, download_name_limit - ending) + kept.substr(kept.size() - ending);
  }
  return kept.empty() ? "download" : kept;
}

bool download_allowed(const AccessState& access, std::string_view page_address,
                      std::string_view address) {
  // Both the page and the target must parse, and the page itself must be a trusted http(s)
  // address.
  const auto page = parse_url(page_address);
  if (!page || !trusted_web_address(access, *page)) return false;
  const auto target = parse_url(address);
  if (!target) return false;
  if (target->scheme == "blob") {
    // A blob address carries the address of the document that made it in its path.
    if (target->path.size() != 1) return false;
    const auto maker = parse_url(target->path.front());
    return maker && trusted_web_address(access, *maker);
  }
  return trusted_web_address(access, *target);
}

DownloadKeeper::DownloadKeeper(std::shared_ptr<const AccessState> access, KnownFolders& folders,
                               Notifier& notifier)
    : access_(std::move(access)), folders_(folders), notifier_(notifier) {}

bool DownloadKeeper::admit(const DownloadRequest& request) {
  // A request from a frame is refused whatever its addresses, and the log line then names it as
  // coming from a frame of the page.
  if (!request.from_frame && download_allowed(*access_, request.page_address, request.address))
    return true;
  log_line("a download was refused: " + loggable_address(request.address) + " (asked by " +
           (request.from_frame ? std::string("a frame of ") : std::string()) +
           loggable_address(request.page_address) + ")");
  return false;
}

Result<DownloadPlan> DownloadKeeper::destination(const DownloadRequest& request,
                                                 const std::string& suggested_name) {
  const std::string name = clean_download_name(suggested_name);
  const auto downloads = folders_.downloads();
  // The plan starts as the no-Downloads-folder failure and is replaced only when a folder is
  // known. A device name is refused first, even when no folder exists.
  Result<DownloadPlan> plan = fail("this machine has no Downloads folder");
  if (is_device_name(name)) {
    plan = fail(name + " is a name Windows keeps for a device");
  } else if (downloads) {
    if (auto temporary = temporary_name(*downloads, name))
      plan = DownloadPlan{*temporary, *downloads, name};
    else
      plan = fail("no free temporary name in " + path_text(*downloads));
  }
  // Every refusal chosen above is logged once here, with the address and the reason.
  if (!plan)
    log_line("a download was refused: " + loggable_address(request.address) + ": " + plan.error());
  return plan;
}

void DownloadKeeper::finished(const DownloadPlan& plan, const Result<void>& written) {
  // The trader started it: a failure is told as a saved file is, not only on standard error.
  const auto tell_failure = [this, &plan](const std::string& why) {
    // A notice that cannot be shown is logged and does not change anything else.
    if (auto shown = notifier_.show("Download failed", plan.name + " was not saved: " + why);
        !shown)
      log_line("could not show the notice for the download " + plan.name + ": " + shown.error());
  };
  if (!written) {
    // The partial temporary file is removed before the failure is reported.
    take_back(plan.temporary);
    log_line("could not download " + plan.name + ": " + written.error());
    tell_failure(written.error());
    return;
  }
  // Success is told with the file name taken from the path name_complete_file returns, which can
  // differ from the planned name.
  const auto target = name_complete_file(plan.temporary, plan.folder, plan.name);
  if (!target) {
    log_line("could not save " + plan.name + " in " + path_text(plan.folder) + ": " +
             target.error());
    tell_failure(target.error());
    return;
  }
  const std::string saved = path_text(target->filename());
  if (auto shown = notifier_.show("Download saved", saved + " is in your Downloads folder"); !shown)
    log_line("could not show the notice for the download " + saved + ": " + shown.error());
}

}  // namespace kl
