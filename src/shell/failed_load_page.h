#pragma once
// What a shell window shows when its top document could not be loaded: the shell's own unreachable
// page (/index.html), told what failed. The main window, when a server does not answer, shows it
// as it shows it at start-up (the page globals name the servers). Every other case travels in the
// page's fragment (a query would name another file), as the key and value pairs of a form:
//
//   failed    "unreachable" or "certificate"
//   problems  for a certificate: its problems, comma-separated ("expired", "not-yet-valid",
//             "other-name", "unknown-authority", "revoked", "other")
//   then      "watch": the window opens the page by itself once it loads (the main window's
//             watch); "by-hand": the trader opens it again
//   address   the address that failed
//
// The page's texts are the page's own (dist/index.html); the shell only chooses which.
#include <chrono>
#include <string>
#include <vector>

#include "platform/window.h"

namespace kl {

// Whether the shell opens the failed address again by itself.
enum class AfterFailure { watch, by_hand };

struct FailedLoadPage {
  LoadFailure kind = LoadFailure::unreachable;
  std::vector<CertificateProblem> problems;
  AfterFailure then = AfterFailure::by_hand;
  std::string address;
};

// The local address of the unreachable page told what failed.
[[nodiscard]] std::string failed_load_page_address(const FailedLoadPage& page);

// The certificate's problems in words for the log, joined with " and " ("expired and issued by an
// unknown authority"); "not trusted" when the engine named none.
[[nodiscard]] std::string certificate_problem_words(
    const std::vector<CertificateProblem>& problems);

// A moment as RFC 3339 in UTC ("2026-03-05T14:30:00Z").
[[nodiscard]] std::string utc_text(std::chrono::sys_seconds moment);

// The line on standard error for a server whose certificate the engine did not trust (the address
// as loggable_address writes it): "{address} could not prove who it is ({problems}): its
// certificate names {subject}, issued by {issuer}, valid from {from} until {until}". Names are
// quoted as JSON strings (a server writes them); what the engine did not tell reads "unknown".
[[nodiscard]] std::string certificate_line(const std::string& address,
                                           const CertificateFacts& certificate);

}  // namespace kl
