/*
 * Drives the self-update through two paths that meet in the Offered state. On the check path, ask
 * sends one manifest GET, gathers the status, headers and body, and hands them to
 * evaluate_manifest_reply; check logs that outcome and holds any update found. On the install
 * path, accept_install takes the installing flag and copies the held update, prepare_install
 * downloads and verifies it, unpacks an archive and writes the installer into a fresh temporary
 * folder, start_installer launches it, and install_failed undoes a failed attempt. stopping_ is
 * shared by every request, and folders_lock_ guards made_here_ between prepare_install and
 * remove_earlier_attempts.
 */
#include "update/updater.h"

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "core/path_text.h"
#include "core/signature.h"
#include "core/text.h"
#include "platform/installer_launch.h"
#include "platform/memory.h"

namespace kl::update {
namespace {

// From this size on, a download's buffer is asked for large pages: below it the first-touch
// faults they spare cost too little to matter.
constexpr std::uint64_t kLargePagesFrom = std::uint64_t{4} << 20;

// Maps the step at which a signature check failed to a failure kind: the base64 steps give
// signature_encoding, the text steps give signature_text, and the key, signature and mismatch
// steps, like any value outside the switch, give signature.
FailureKind signature_kind(SignatureStep step) {
  switch (step) {
    case SignatureStep::key_base64:
    case SignatureStep::signature_base64:
      return FailureKind::signature_encoding;
    case SignatureStep::key_text:
    case SignatureStep::signature_text:
      return FailureKind::signature_text;
    case SignatureStep::key:
    case SignatureStep::signature:
    case SignatureStep::mismatch:
      break;
  }
  return FailureKind::signature;
}

// Maps a package form to the form the installer module reads its version from; zip_archive falls
// through with setup_program to the setup-program form.
installer::InstallerFile installer_file(PackageForm form) {
  switch (form) {
    case PackageForm::installer_package:
      return installer::InstallerFile::installer_package;
    case PackageForm::debian_package:
      return installer::InstallerFile::debian_package;
    case PackageForm::setup_program:
    case PackageForm::zip_archive:
      break;
  }
  return installer::InstallerFile::setup_program;
}

// The offered version is parsed first, so a manifest version that is not semver fails with
// package_version before the written file is read; only then is the package's own version read and
// judged against it.
UpdateResult<void> carried_version_is_offered(const WrittenInstaller& written,
                                              const Update& update) {
  const auto offered = parse_version(update.version);
  if (!offered) return UpdateFailure{FailureKind::package_version, offered.error()};
  const auto carried = installer::carried_version(written.file, installer_file(written.form));
  if (!carried)
    return UpdateFailure{FailureKind::package_version,
                         "the package's own version could not be read: " + carried.error()};
  return judge_carried_version(*carried, *offered);
}

}  // namespace

Updater::Updater(HttpClient& http, const ZipReader& zip, UpdaterSettings settings)
    : http_(http), zip_(zip), settings_(std::move(settings)) {}

// A server whose manifest address cannot be built fails here, before any request is made.
CheckOutcome Updater::ask(const Url& server) {
  auto address = manifest_address(server);
  if (!address) return address.failure();

  HttpGet request;
  request.address = address->href();
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", update_user_agent(settings_.running.text())}};
  request.time_limit = settings_.check_limit;
  request.body_limit = kLargestManifest;
  // Pointing at stopping_ lets stop() end this request while it is under way.
  request.stop = &stopping_;
  HttpResponse response;
  // The head callback copies the status, reason and headers into response before it decides
  // whether the body is read, so a refused status still reaches the evaluation with its head and
  // an empty body.
  auto head = http_.get(
      request,
      [&response](const HttpHead& seen) {
        response.status = seen.status;
        response.reason = seen.reason;
        response.headers = seen.headers;
        // 204 and statuses outside 2xx are judged without their body.
        return seen.status >= 200 && seen.status <= 299 && seen.status != 204;
      },
      [&response](std::string_view piece) {
        response.body.append(piece);
        return true;
      });
  // Only a failure of the client itself becomes a failed reply; any status the server sent,
  // including 204 or 404, goes on to be judged as a reply.
  const Result<HttpResponse> reply =
      head ? Result<HttpResponse>(std::move(response)) : Result<HttpResponse>(head.failure());
  // The context gives the judgement the running version, the package keys for this system and
  // install kind, and the server that was asked.
  return evaluate_manifest_reply(
      reply, CheckContext{settings_.running, package_keys(settings_.system, settings_.install_kind),
                          server});
}

CheckOutcome Updater::check(const Url& server) {
  // Only an address that cannot serve as a base stops here; an http one is the check's failure.
  if (auto address = manifest_address(server); !address && address.kind() == FailureKind::address)
    return address.failure();
  // Each of the three outcomes has its own log line. Only a found update replaces the held one; a
  // failure or "nothing newer" leaves an earlier held update in place, since Offered never clears
  // it.
  auto outcome = ask(server);
  if (!outcome) {
    log_line("update check: " + outcome.error());
  } else if (!outcome.value()) {
    log_line("update check: this is the newest version the broker has published");
  } else {
    log_line("update check: version " + outcome.value()->version + " is available");
    offered_.hold_update(*outcome.value());
  }
  return outcome;
}

Result<Update> Updater::accept_install() {
  // Taking the flag first means that of two concurrent callers only one gets past this line.
  if (!offered_.begin_installing()) return fail("An update is already being installed.");
  auto held = offered_.held_update();
  if (!held) {
    // Without an update nothing will call install_failed, so the flag taken above is released
    // here, or every later attempt would be refused.
    offered_.end_installing();
    return fail("There is no update to install.");
  }
  log_line("update: installing version " + held->version);
  // held is a copy returned by held_update, so the update stays held in Offered for a later
  // attempt.
  return std::move(*held);
}

UpdateResult<std::string> Updater::download_and_verify(const Update& update,
                                                       const std::vector<Url>& trusted_servers,
                                                       const ProgressSink& progress) {
  // The address is judged against the trusted servers of this moment before any request exists, so
  // an untrusted download address is never contacted.
  if (auto judged = judge_download_address(update, trusted_servers); !judged)
    return judged.failure();
  HttpGet request;
  request.address = update.download_url.href();
  request.headers = {{"Accept", "application/octet-stream"},
                     {"User-Agent", update_user_agent(settings_.running.text())}};
  request.stall_limit = settings_.download_stall_limit;
  request.body_limit = settings_.largest_package;
  request.stop = &stopping_;

  // Held whole; for a prehashed signature hashed on the way, so the check needs no second pass.
  SignedBytesReceiver file(update.signature);
  std::optional<ProgressThrottle> throttle;
  // A status refused by judge_download_status is kept here, because the head callback can only
  // answer true or false; it is returned after the request ends, unless the client reported its
  // own failure first.
  std::optional<UpdateFailure> refused;
  auto head = http_.get(
      request,
      [&](const HttpHead& seen) {
        if (auto judged = judge_download_status(seen.status, seen.reason); !judged) {
          refused = judged.failure();
          return false;
        }
        // total is the announced length, when the server gives one.
        const auto total = announced_length(seen);
        // Reserved once, so the pieces never move. An announcement above the largest package
        // is refused by the client right after this, before anything of the body is kept.
        if (total && *total <= settings_.largest_package) {
          file.reserve(static_cast<std::size_t>(*total));
          // Filled once from start to end: a fault per large page rather than per small one.
          // Granted or not, the buffer works the same, so the answer is not looked at.
          if (*total >= kLargePagesFrom)
            memory::ask_large_pages(file.bytes().data(), static_cast<std::size_t>(*total));
        }
        // Built with total, which may be absent, so progress can be reported with or without a
        // known size.
        throttle.emplace(total);
        return true;
      },
      [&](std::string_view piece) {
        // add returns true only when a progress report is due, so the sink is not called on every
        // piece.
        if (throttle->add(piece.size()))
          progress(download_progress_json(throttle->received(), throttle->total()));
        file.append(piece);
        return true;
      });
  if (!head) return UpdateFailure{FailureKind::http_client, head.error()};
  if (refused) return *refused;

  // The verify step is reported before the key is looked at, so the page shows it even when no key
  // is configured.
  progress(verify_progress_json());
  if (!settings_.update_key)
    return UpdateFailure{FailureKind::signature, "no update key is configured"};
  // A failed verdict keeps its error text, and its step is turned into the failure kind by
  // signature_kind.
  if (auto verdict = file.check(*settings_.update_key); !verdict)
    return UpdateFailure{signature_kind(verdict.kind()), verdict.error()};
  // Moves the downloaded bytes out of the receiver instead of copying them.
  return std::move(file).take();
}

UpdateResult<WrittenInstaller> Updater::prepare_install(const Update& update,
                                                        const std::vector<Url>& trusted_servers,
                                                        const ProgressSink& progress) {
  auto file = download_and_verify(update, trusted_servers, progress);
  if (!file) return file.failure();
  progress(install_progress_json());
  // Blocks the calling thread for the pause, so the page has time to show the install step.
  std::this_thread::sleep_for(settings_.install_pause);

  // The form is judged from the downloaded bytes together with the target system.
  auto form = installable_form(*file, settings_.system);
  if (!form) return form.failure();
  std::string bytes = std::move(file).value();
  PackageForm written_form = *form;
  // An archive is never written as it is: the installer found inside it replaces both the bytes
  // and the form, and that installer is what gets written.
  if (written_form == PackageForm::zip_archive) {
    auto extracted = extract_installer(zip_, bytes);
    if (!extracted) return extracted.failure();
    written_form = extracted->entry.form;
    bytes = std::move(extracted->bytes);
  }

  // Creating the folder and recording it in made_here_ happen under one lock, so
  // remove_earlier_attempts, which checks made_here_ under the same lock, cannot take a folder
  // this attempt has just made.
  auto folder = [this, &update] {
    std::lock_guard guard(folders_lock_);
    auto made = installer::make_temporary_folder(
        updater_folder_prefix(settings_.product_name, update.version));
    if (made) made_here_.push_back(*made);
    return made;
  }();
  if (!folder)
    return UpdateFailure{FailureKind::temporary_folder, "failed to create temporary directory"};
  // The file name is built from the product name, the version and the form that is actually
  // written, which for an archive is the inner installer's form.
  WrittenInstaller written{
      written_form, *folder,
      *folder / installer_file_name(settings_.product_name, update.version, written_form),
      update.version};
  // On a failed write the new folder is removed again; if removal also fails, only a log line
  // records it.
  if (auto saved = installer::write_new_file(written.file, bytes); !saved) {
    log_if_failed(installer::remove_folder(written.folder), "update: the temporary folder stays");
    return UpdateFailure{FailureKind::io, saved.error()};
  }
  // The manifest is not signed: only the package's own version ties the offer to what it installs,
  // so an earlier signed package offered as a newer version is never handed to the installer.
  if (auto same = carried_version_is_offered(written, update); !same) {
    log_if_failed(installer::remove_folder(written.folder), "update: the temporary folder stays");
    return same.failure();
  }
  // The caller holds written.folder, which it passes to install_failed if starting the installer
  // fails later.
  return written;
}

UpdateResult<void> Updater::start_installer(const WrittenInstaller& written) {
  // The shell's own arguments go to the new version; a Debian install also needs its own path,
  // asked first.
  std::optional<std::filesystem::path> program;
  // Only a Debian package needs this program's own path, and it is asked first, so a missing path
  // fails before the arguments are read.
  if (written.form == PackageForm::debian_package) {
    auto own = installer::own_program();
    if (!own)
      return UpdateFailure{FailureKind::extract_path,
                           "Failed to determine updater package extract path."};
    program = std::move(*own);
  }
  // This program's own arguments are handed on to the installer.
  auto arguments = installer::own_arguments();
  if (!arguments) return UpdateFailure{FailureKind::io, arguments.error()};
  std::optional<InstallerCommand> command;
  switch (written.form) {
    case PackageForm::setup_program:
      command = setup_program_command(path_text(written.file), *arguments);
      break;
    case PackageForm::installer_package: {
      const auto system_root = installer::system_root_folder();
      // An absent system root folder is passed on as nullopt instead of failing the start.
      command = installer_package_command(
          system_root ? std::optional<std::string_view>(*system_root) : std::nullopt,
          path_text(written.file), *arguments);
      break;
    }
    case PackageForm::debian_package: {
      // A Debian package is started by the installer module itself and returns at once; it never
      // builds a command.
      if (auto started = installer::start_package_install(written.file, *program, *arguments);
          !started)
        return UpdateFailure{FailureKind::io, started.error()};
      return {};
    }
    case PackageForm::zip_archive:
      break;
  }
  // An archive is opened before it is written: what was written is the installer inside it.
  if (!command)
    return UpdateFailure{FailureKind::platform, "this system starts no installer of that form"};
  // Every other form opens the program named by its command, with that command's arguments.
  if (auto started = installer::open_program(command->program, command->arguments); !started)
    return UpdateFailure{FailureKind::io, started.error()};
  return {};
}

void Updater::remove_earlier_attempts() {
  // Lists the temporary folders starting with the product name and "-", then keeps only those that
  // is_updater_folder_name accepts.
  for (const auto& folder : installer::temporary_folders_named(settings_.product_name + "-")) {
    if (!is_updater_folder_name(path_text(folder.filename()), settings_.product_name)) continue;
    // The lock is held from the made_here_ lookup through the removal, so prepare_install cannot
    // record a new folder between the two steps.
    std::lock_guard guard(folders_lock_);
    // Folders made by this process, including the attempt now running, are skipped.
    if (std::find(made_here_.begin(), made_here_.end(), folder) != made_here_.end()) continue;
    // A failed removal is logged and the loop goes on with the next folder.
    if (auto removed = installer::remove_earlier_folder(folder); !removed)
      log_line("update: an earlier installer's folder " + path_text(folder) +
               " could not be removed: " + removed.error());
  }
}

// The order is: log the failure, remove the folder if one was made, clear the flag, then return
// the page's text. Clearing the flag lets accept_install succeed again for a new attempt.
std::string Updater::install_failed(const UpdateFailure& failure,
                                    const std::optional<std::filesystem::path>& folder) {
  log_line("update: " + failure.text);
  if (folder)
    log_if_failed(installer::remove_folder(*folder),
                  "update: the temporary folder " + path_text(*folder) + " stays");
  offered_.end_installing();
  return install_failure_text(failure);
}

}  // namespace kl::update
