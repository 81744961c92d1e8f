/*
 * Turns an update failure into text for the user: a lead sentence chosen by the failure's kind,
 * from one set for the check and another for the installation, then a blank line and the failure's
 * own detailed text.
 */
#include "update/failure.h"

namespace kl::update {

// Kinds not named here, such as address, fall to the default sentence.
const char* check_sentence(FailureKind kind) {
  switch (kind) {
    case FailureKind::manifest_shape:
    case FailureKind::release_not_found:
    case FailureKind::platforms_not_found:
      return "Your broker's server has published no update for this application.";
    case FailureKind::http_client:
    case FailureKind::network:
    case FailureKind::http_protocol:
      return "Your broker's server could not be reached. Check that you are online, then try "
             "again.";
    case FailureKind::insecure_address:
      return "Updates are taken only over https, and this server is not.";
    default:
      return "Your broker's server could not be asked.";
  }
}

// Transport kinds share one sentence; every kind not named, including the manifest kinds, gets the
// generic default.
const char* install_sentence(FailureKind kind) {
  switch (kind) {
    case FailureKind::signature:
    case FailureKind::signature_encoding:
    case FailureKind::signature_text:
      return "The download is not signed by your broker, so it was not installed.";
    case FailureKind::http_client:
    case FailureKind::network:
    case FailureKind::http_protocol:
      return "The download could not be finished. Check that you are online, then try again.";
    case FailureKind::download_address:
      return "The update is not offered over https from your broker's own server, so it was not "
             "downloaded.";
    case FailureKind::io:
    case FailureKind::temporary_folder:
    case FailureKind::platform:
      return "The installer could not be started on this computer.";
    default:
      return "The update could not be installed.";
  }
}

std::string check_failure_text(const UpdateFailure& failure) {
  // The two newlines leave an empty line: kind network gives the online sentence, a blank line,
  // then failure.text.
  return std::string(check_sentence(failure.kind)) + "\n\n" + failure.text;
}

std::string install_failure_text(const UpdateFailure& failure) {
  return std::string(install_sentence(failure.kind)) + "\n\n" + failure.text;
}

}  // namespace kl::update
