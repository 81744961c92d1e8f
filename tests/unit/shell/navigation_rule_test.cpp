#include <gtest/gtest.h>

#include "shell/navigation_rule.h"

namespace kl {
namespace {

Url url(const char* text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value();
}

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

}  // namespace
}  // namespace kl
