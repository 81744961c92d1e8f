// What the shell's unreachable page is told when a window's page failed to load, and the line a
// certificate the engine did not trust leaves on standard error.
#include "shell/failed_load_page.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

using namespace std::chrono;
using Problem = CertificateProblem;

TEST(FailedLoadPage, TheFragmentSaysWhatFailedAndWhatHappensNext) {
  const std::string page = "kestia://localhost/index.html#";
  const struct {
    FailedLoadPage failed;
    std::string expected;
  } cases[] = {
      {{LoadFailure::unreachable, {}, AfterFailure::by_hand, "https://broker.example/desk?a=1&b=2"},
       page + "failed=unreachable&then=by-hand&address=https%3A%2F%2Fbroker.example%2Fdesk%3Fa%3D1%"
              "26b%3D2"},
      // Problems travel only with a certificate failure, in the order the engine named them.
      {{LoadFailure::unreachable, {Problem::expired}, AfterFailure::watch, "http://127.0.0.1:8/"},
       page + "failed=unreachable&then=watch&address=http%3A%2F%2F127.0.0.1%3A8%2F"},
      {{LoadFailure::certificate,
        {Problem::other_name, Problem::unknown_authority},
        AfterFailure::watch,
        "https://broker.example/"},
       page + "failed=certificate&problems=other-name,unknown-authority&then=watch&address=https%"
              "3A%2F%2Fbroker.example%2F"},
      {{LoadFailure::certificate,
        {Problem::expired, Problem::not_yet_valid, Problem::revoked, Problem::other},
        AfterFailure::by_hand,
        "https://b/#x"},
       page + "failed=certificate&problems=expired,not-yet-valid,revoked,other&then=by-hand&"
              "address=https%3A%2F%2Fb%2F%23x"},
      {{LoadFailure::certificate, {}, AfterFailure::watch, "https://b/"},
       page + "failed=certificate&problems=&then=watch&address=https%3A%2F%2Fb%2F"},
  };
  for (const auto& c : cases) EXPECT_EQ(failed_load_page_address(c.failed), c.expected);
}

TEST(FailedLoadPage, TheCertificateLineNamesItsProblemsSubjectIssuerAndValidity) {
  CertificateFacts facts;
  facts.problems = {Problem::expired, Problem::unknown_authority};
  facts.subject = "CN=broker.example,O=Broker";
  facts.issuer = "CN=Some \"authority\"\nO=x";
  facts.valid_from = sys_days{2024y / March / 5} + 14h + 30min + 7s;
  facts.valid_until = sys_days{2025y / January / 1} + 59s;
  EXPECT_EQ(certificate_line("https://user:secret@broker.example/desk", facts),
            "https://broker.example/desk could not prove who it is (expired and issued by an "
            "unknown authority): its certificate names \"CN=broker.example,O=Broker\", issued by "
            "\"CN=Some \\\"authority\\\"\\nO=x\", valid from 2024-03-05T14:30:07Z until "
            "2025-01-01T00:00:59Z");

  // What the engine did not tell is said to be unknown.
  EXPECT_EQ(certificate_line("https://broker.example/", CertificateFacts{}),
            "https://broker.example/ could not prove who it is (not trusted): its certificate "
            "names unknown, issued by unknown, valid from unknown until unknown");
}

TEST(FailedLoadPage, MomentsAreWrittenInUtcToTheSecond) {
  EXPECT_EQ(utc_text(sys_seconds{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(sys_days{2038y / January / 19} + 3h + 14min + 8s), "2038-01-19T03:14:08Z");
  // Before 1970 (a certificate may say anything).
  EXPECT_EQ(utc_text(sys_days{1969y / December / 31} + 23h + 59min + 59s), "1969-12-31T23:59:59Z");
  // The years a certificate may name, "no end" (9999-12-31T23:59:59Z) among them.
  EXPECT_EQ(utc_text(sys_days{year{950} / July / 4}), "0950-07-04T00:00:00Z");
  EXPECT_EQ(utc_text(sys_days{9999y / December / 31} + 23h + 59min + 59s), "9999-12-31T23:59:59Z");
}

}  // namespace
}  // namespace kl
