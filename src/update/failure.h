#pragma once
// Failures of the self-update: a failure text with its kind. The text is what the user reads
// under "Details"; the kind decides the sentence shown above it (for a check or an install).
#include <string>

#include "core/result.h"

namespace kl::update {

enum class FailureKind {
  insecure_address,         // the manifest address is not https
  release_not_found,        // the manifest request got a status outside 200-299
  manifest_shape,           // JSON, but not a manifest
  platforms_not_found,      // no entry for this system in `platforms`
  http_client,              // connecting, TLS, redirects, reading, a body that is not JSON
  network,                  // the download got a status outside 200-299
  download_address,         // the download is not offered over https by a trusted server
  http_protocol,            // forming a request failed
  address,                  // parsing an address failed
  signature,                // the signature or the key is not valid
  signature_encoding,       // the signature or the key is not valid base64
  signature_text,           // the decoded signature is not UTF-8 text
  io,                       // a file or the operating system failed
  temporary_folder,         // making the temporary folder failed
  installer_format,         // the download is none of the accepted forms
  no_installer_in_archive,  // an archive holds no installer
  archive,                  // reading an archive failed
  extract_path,             // the running executable's own path is unknown
  package_version,          // the package's own version is not the one offered, or unreadable
  platform,                 // the host framework failed
};

struct UpdateFailure {
  FailureKind kind = FailureKind::platform;
  std::string text;
};

// kl::Result with the failure's kind kept beside its text, for the steps whose failures the
// update window words by kind.
template <class T>
using UpdateResult = Result<T, UpdateFailure>;

// The sentence above the details when a check fails ("Your broker's server could not be
// reached. ...") and when an installation fails ("The download could not be finished. ...").
[[nodiscard]] const char* check_sentence(FailureKind kind);
[[nodiscard]] const char* install_sentence(FailureKind kind);

// What the update window shows after a failure: the sentence, a blank line, the failure's text.
[[nodiscard]] std::string check_failure_text(const UpdateFailure& failure);
[[nodiscard]] std::string install_failure_text(const UpdateFailure& failure);

}  // namespace kl::update
