#include <gtest/gtest.h>

#include "shell/navigation_rule.h"
#include "test_url.h"

namespace kl {
namespace {

using kl::test_support::url;

TEST(MainWindowNavigation, VerdictByFrameGestureSchemeAndTrust) {
  AccessState access(url("https://broker.example/"), std::nullopt, std::nullopt,
                     {AccessPoint{"", url("https://broker.example/"), std::nullopt},
                      AccessPoint{"b", url("http://127.0.0.1:8080/"), std::nullopt}});
  using V = NavigationVerdict;
  const auto top = NavigationFrame::top_document;
  const auto unknown = NavigationFrame::unknown;
  struct Case {
    const char* address;
    Gesture gesture;
    NavigationFrame frame;
    NavigationVerdict verdict;
  } cases[] = {
      // The top document: trusted servers and local pages load, the rest goes to the opener.
      {"https://broker.example/orders", Gesture::unknown, top, V::load},
      {"http://127.0.0.1:8080/x", Gesture::unknown, top, V::load},
      {"https://elsewhere.example/", Gesture::unknown, top, V::hand_to_opener},
      {"http://broker.example/", Gesture::unknown, top, V::hand_to_opener},
      {"kestia://localhost/index.html", Gesture::unknown, top, V::load},
      // Stopped by the engine before it was sent: only web addresses go to the browser.
      {"mailto:desk@broker.example", Gesture::user, top, V::refuse},
      {"about:blank", Gesture::none, top, V::refuse},
      // Before the frame is known: web addresses wait for their response.
      {"https://elsewhere.example/", Gesture::none, unknown, V::load},
      {"about:blank", Gesture::none, unknown, V::load},
      {"data:text/html,x", Gesture::none, unknown, V::load},
      {"blob:https://broker.example/1", Gesture::none, unknown, V::load},
      // Local pages are judged at once; another host under the local scheme goes nowhere.
      {"kestia://localhost/index.html", Gesture::none, unknown, V::load},
      {"kestia://other/index.html", Gesture::user, unknown, V::refuse},
      // Addresses for other programs leave only on a click, and only those the opener takes.
      {"mailto:desk@broker.example", Gesture::user, unknown, V::hand_to_opener},
      {"mailto:desk@broker.example", Gesture::none, unknown, V::refuse},
      {"tel:+100", Gesture::user, unknown, V::hand_to_opener},
      {"file:///etc/passwd", Gesture::user, unknown, V::refuse},
      {"javascript:alert(1)", Gesture::user, unknown, V::refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(main_window_verdict(access, NavigationRequest{c.address, c.gesture, c.frame}),
              c.verdict)
        << c.address;
}

TEST(MainWindowNavigation, ACommittedTopDocumentStaysOnlyWhenTrustedOrLocal) {
  AccessState access(url("https://broker.example/"), std::nullopt, std::nullopt,
                     {AccessPoint{"", url("https://broker.example/"), std::nullopt}});
  struct Case {
    const char* address;
    NavigationVerdict verdict;
  } cases[] = {
      {"https://broker.example/orders", NavigationVerdict::load},
      {"kestia://localhost/index.html", NavigationVerdict::load},
      // Never handed to the opener from here: the document is already there, it is only undone.
      {"about:blank", NavigationVerdict::refuse},
      {"about:srcdoc", NavigationVerdict::refuse},
      {"data:text/html,x", NavigationVerdict::refuse},
      {"blob:https://broker.example/1", NavigationVerdict::refuse},
      {"https://elsewhere.example/", NavigationVerdict::refuse},
      {"", NavigationVerdict::refuse},
  };
  for (const auto& c : cases) {
    NavigationRequest request{c.address, Gesture::user, NavigationFrame::top_document,
                              NavigationMoment::committed};
    EXPECT_EQ(main_window_verdict(access, request), c.verdict) << c.address;
  }
}

TEST(MainWindowNavigation, TopDocumentOriginsFollowTheTrustedListAndKeepTheLocalPages) {
  AccessState access(url("https://broker.example/"), std::nullopt, std::nullopt,
                     {AccessPoint{"", url("https://broker.example/"), std::nullopt}});
  auto hrefs = [&] {
    std::vector<std::string> out;
    for (const auto& origin : top_document_origins(access)) out.push_back(origin.href());
    return out;
  };
  EXPECT_EQ(hrefs(), (std::vector<std::string>{"https://broker.example/", "kestia://localhost/"}));
  access.replace_trusted({AccessPoint{"", url("https://broker.example/"), std::nullopt},
                          AccessPoint{"b", url("http://127.0.0.1:8080/x"), std::nullopt}});
  EXPECT_EQ(hrefs(), (std::vector<std::string>{"https://broker.example/", "http://127.0.0.1:8080/x",
                                               "kestia://localhost/"}));
}

TEST(MainWindowDialogs, OnlyTheTrustedTopDocumentGetsDialogsAndPrints) {
  AccessState access(url("https://broker.example/"), std::nullopt, std::nullopt,
                     {AccessPoint{"", url("https://broker.example/"), std::nullopt}});
  const char* trusted = "https://broker.example/terminal";
  const char* foreign = "https://ads.example/";
  struct Case {
    PageDialog kind;
    const char* page;
    const char* asker_address;
    Asker asker;
    bool shown;
  } cases[] = {
      {PageDialog::script, trusted, "", Asker::top_document, true},
      {PageDialog::script, trusted, "", Asker::frame, false},
      {PageDialog::script, trusted, "", Asker::unknown, false},
      {PageDialog::script, "kestia://localhost/index.html", "", Asker::top_document, false},
      {PageDialog::script, foreign, "", Asker::top_document, false},
      // Sign-in: the broker's own server asks while its page is shown.
      {PageDialog::sign_in, trusted, "https://broker.example/", Asker::unknown, true},
      {PageDialog::sign_in, trusted, "https://broker.example/", Asker::frame, false},
      {PageDialog::sign_in, trusted, foreign, Asker::unknown, false},
      {PageDialog::sign_in, trusted, "http://broker.example/", Asker::unknown, false},
      {PageDialog::sign_in, "kestia://localhost/index.html", "https://broker.example/",
       Asker::unknown, false},
      {PageDialog::proxy_sign_in, trusted, "http://proxy.example:3128/", Asker::unknown, true},
      // Printing: the trusted top document's own call, as a browser shows it; never a frame's.
      {PageDialog::print, trusted, "", Asker::top_document, true},
      {PageDialog::print, trusted, "", Asker::frame, false},
      {PageDialog::print, trusted, "", Asker::unknown, false},
      {PageDialog::print, foreign, "", Asker::top_document, false},
      {PageDialog::print, "kestia://localhost/index.html", "", Asker::top_document, false},
      // Before leaving a page that asks for it (its window closing, its own navigation): whatever
      // the page; the shell's own navigations are told apart by the window (SecondaryWindows).
      {PageDialog::leave_page, trusted, "", Asker::unknown, true},
      {PageDialog::leave_page, foreign, "", Asker::frame, true},
  };
  for (const auto& c : cases) {
    DialogRequest request;
    request.kind = c.kind;
    request.page_address = c.page;
    request.asker_address = c.asker_address;
    request.asker = c.asker;
    EXPECT_EQ(window_dialog_allowed(access, request), c.shown)
        << static_cast<int>(c.kind) << " " << c.page << " " << c.asker_address;
  }
}

}  // namespace
}  // namespace kl
