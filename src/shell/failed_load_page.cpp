/*
 * Builds the local error page's address, carrying the failure kind, the certificate problems, what
 * follows and the failed address in its fragment. It also builds the log text that describes a
 * certificate a server could not prove itself with. problem_key gives the fragment keys and
 * problem_words gives the phrases, and utc_text formats the certificate's validity times.
 */
#include "shell/failed_load_page.h"

#include "core/text.h"
#include "core/url.h"
#include "platform/local_pages.h"

namespace kl {
namespace {

// Keys written into the fragment's problems list; a value outside the enumeration falls through to
// "other".
const char* problem_key(CertificateProblem problem) {
  switch (problem) {
    case CertificateProblem::expired:
      return "expired";
    case CertificateProblem::not_yet_valid:
      return "not-yet-valid";
    case CertificateProblem::other_name:
      return "other-name";
    case CertificateProblem::unknown_authority:
      return "unknown-authority";
    case CertificateProblem::revoked:
      return "revoked";
    case CertificateProblem::other:
      return "other";
  }
  return "other";
}

// Phrases for certificate_problem_words; a value outside the enumeration reads as "not trusted".
const char* problem_words(CertificateProblem problem) {
  switch (problem) {
    case CertificateProblem::expired:
      return "expired";
    case CertificateProblem::not_yet_valid:
      return "not valid yet";
    case CertificateProblem::other_name:
      return "issued for another name";
    case CertificateProblem::unknown_authority:
      return "issued by an unknown authority";
    case CertificateProblem::revoked:
      return "revoked";
    case CertificateProblem::other:
      return "not trusted";
  }
  return "not trusted";
}

std::string two_digits(unsigned value) {
  // Only the last two decimal digits are written, so 7 gives "07" and 123 gives "23".
  return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
         static_cast<char>('0' + value % 10);
}

}  // namespace

std::string failed_load_page_address(const FailedLoadPage& page) {
  // For example, an expired certificate watched afterwards gives
  // "#failed=certificate&problems=expired&then=watch&address=" followed by the percent-encoded
  // address.
  std::string fragment = "#failed=";
  fragment += page.kind == LoadFailure::certificate ? "certificate" : "unreachable";
  if (page.kind == LoadFailure::certificate) {
    // The problems list appears only for certificate failures; several are joined with commas,
    // with no trailing comma.
    fragment += "&problems=";
    for (std::size_t i = 0; i < page.problems.size(); ++i)
      fragment += (i ? "," : "") + std::string(problem_key(page.problems[i]));
  }
  fragment += page.then == AfterFailure::watch ? "&then=watch" : "&then=by-hand";
  fragment += "&address=" + percent_encode_component(page.address);
  return local_page_address("/index.html") + fragment;
}

std::string certificate_problem_words(const std::vector<CertificateProblem>& problems) {
  // An empty list reads as "not trusted"; two problems read, for example, "expired and issued for
  // another name".
  if (problems.empty()) return problem_words(CertificateProblem::other);
  std::string words;
  for (std::size_t i = 0; i < problems.size(); ++i)
    words += (i ? " and " : "") + std::string(problem_words(problems[i]));
  return words;
}

std::string utc_text(std::chrono::sys_seconds moment) {
  using namespace std::chrono;
  // floor rounds down even before the epoch, so the time of day is never negative.
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss time{moment - day};
  const int y = static_cast<int>(date.year());
  std::string year = std::to_string(y < 0 ? -y : y);
  // A year below four digits gets leading zeros, and a negative year gets a leading minus before
  // the padded digits.
  year.insert(0, year.size() < 4 ? 4 - year.size() : 0, '0');
  return (y < 0 ? "-" : "") + year + "-" + two_digits(static_cast<unsigned>(date.month())) + "-" +
         two_digits(static_cast<unsigned>(date.day())) + "T" +
         two_digits(static_cast<unsigned>(time.hours().count())) + ":" +
         two_digits(static_cast<unsigned>(time.minutes().count())) + ":" +
         two_digits(static_cast<unsigned>(time.seconds().count())) + "Z";
}

std::string certificate_line(const std::string& address, const CertificateFacts& certificate) {
  // An empty subject or issuer reads "unknown"; any other text is quoted.
  const auto name = [](const std::string& text) {
    return text.empty() ? std::string("unknown") : quoted(text);
  };
  const auto moment = [](const auto& time) {
    // A missing validity time also reads "unknown".
    return time ? utc_text(*time) : std::string("unknown");
  };
  return loggable_address(address) + " could not prove who it is (" +
         certificate_problem_words(certificate.problems) + "): its certificate names " +
         name(certificate.subject) + ", issued by " + name(certificate.issuer) + ", valid from " +
         moment(certificate.valid_from) + " until " + moment(certificate.valid_until);
}

}  // namespace kl
