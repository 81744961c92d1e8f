// What pages may ask of the system through the web platform: notices for the trusted servers'
// origins only, everything else refused with one line per window and kind, and a page's notice
// shown as show_notice shows one.
#include "shell/page_requests.h"

#include <gtest/gtest.h>

#include "../../fake/fake_host.h"
#include "../../fake/fake_services.h"
#include "core/log.h"

namespace kl {
namespace {

// A parse failure marks the test as failed and names the text that did not parse.
Url url(const std::string& text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value();
}

// The main server plus a second server named "Second" on a local port; these make up the trusted
// origins the tests rely on.
std::shared_ptr<AccessState> two_servers() {
  return std::make_shared<AccessState>(
      url("https://broker.example/app"), std::nullopt, std::nullopt,
      build_trusted_list(url("https://broker.example/app"),
                         {{"Second", url("http://127.0.0.1:8081/"), std::nullopt}}));
}

// Only notifications are granted, and only when the asker is a trusted origin. Every other kind is
// refused even for the broker's own server, and so are an empty asker, plain http on the broker's
// host and the local scheme.
TEST(PageRequests, OnlyNoticesForATrustedOriginAreGranted) {
  const auto access = two_servers();
  const struct {
    PagePermission what;
    const char* asker;
    bool granted;
  } cases[] = {
      {PagePermission::notifications, "https://broker.example/", true},
      {PagePermission::notifications, "http://127.0.0.1:8081/", true},
      // The engine did not say who asks: a frame of another origin may be asking.
      {PagePermission::notifications, "", false},
      {PagePermission::notifications, "https://ads.example/", false},
      {PagePermission::notifications, "http://broker.example/", false},
      {PagePermission::notifications, "kestia://localhost/", false},
      {PagePermission::location, "https://broker.example/", false},
      {PagePermission::camera, "https://broker.example/", false},
      {PagePermission::microphone, "https://broker.example/", false},
      {PagePermission::screen, "https://broker.example/", false},
      {PagePermission::clipboard_read, "https://broker.example/", false},
      {PagePermission::device_list, "https://broker.example/", false},
      {PagePermission::pointer_lock, "https://broker.example/", false},
      {PagePermission::protected_media, "https://broker.example/", false},
      {PagePermission::storage_access, "https://broker.example/", false},
      {PagePermission::media_plugins, "https://broker.example/", false},
      {PagePermission::other, "https://broker.example/", false},
  };
  for (const auto& c : cases) {
    PermissionRequest request;
    request.what = c.what;
    request.page_address = "https://broker.example/app";
    request.asker_address = c.asker;
    // page_permission_words gives the kind's readable name, the same words used in the refusal log
    // lines.
    EXPECT_EQ(page_permission_granted(*access, request), c.granted)
        << page_permission_words(c.what) << " " << c.asker;
  }
  std::vector<std::string> origins;
  for (const Url& origin : notice_origins(*access)) origins.push_back(origin.href());
  EXPECT_EQ(origins,
            (std::vector<std::string>{"https://broker.example/app", "http://127.0.0.1:8081/"}));
}

TEST(PageRequests, ARefusedRequestIsToldOnceForEachWindowAndKind) {
  const auto access = two_servers();
  fake::FakeNotifier notifier;
  // install fills the handler set before the windows are built from it, so both windows report to
  // this PageRequests.
  PageRequests requests(access, notifier);
  fake::FakeHost host;
  WindowHandlers handlers;
  requests.install(handlers);
  WindowSettings main_settings, extra_settings;
  main_settings.label = "main";
  extra_settings.label = "extra-0";
  fake::FakeWindow main(host, main_settings, handlers);
  fake::FakeWindow extra(host, extra_settings, handlers);
  // Captures log lines from here on, so only the refusals below are compared.
  LogCapture log;
  const auto ask = [](Window& window, PagePermission what, PermissionMoment moment) {
    PermissionRequest request;
    request.what = what;
    request.moment = moment;
    request.page_address = "https://broker.example/app";
    return window.report_permission(request);
  };
  // Repeating a request, or later querying the same kind in the same window, logs nothing new. A
  // kind only ever queried, as with camera here, is never logged.
  EXPECT_FALSE(ask(main, PagePermission::location, PermissionMoment::request));
  EXPECT_FALSE(ask(main, PagePermission::location, PermissionMoment::request));
  EXPECT_FALSE(ask(main, PagePermission::location, PermissionMoment::query));
  EXPECT_FALSE(ask(main, PagePermission::camera, PermissionMoment::query));  // asked about only
  EXPECT_FALSE(ask(main, PagePermission::clipboard_read, PermissionMoment::request));
  // The same kind in another window is logged again, because refusals are tracked per window and
  // kind.
  EXPECT_FALSE(ask(extra, PagePermission::location, PermissionMoment::request));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "a page in main asked for the location: refused",
                             "a page in main asked for reading the clipboard: refused",
                             "a page in extra-0 asked for the location: refused",
                         }));
}

TEST(PageRequests, APagesNoticeIsShownAsShowNoticeShowsOne) {
  const auto access = two_servers();
  fake::FakeNotifier notifier;
  PageRequests requests(access, notifier);
  fake::FakeHost host;
  WindowHandlers handlers;
  requests.install(handlers);
  WindowSettings settings;
  settings.label = "extra-1";
  fake::FakeWindow window(host, settings, handlers);
  LogCapture log;
  // Control characters, including the newline, are dropped from the title, giving "Order12
  // filled". In the body, \r\n becomes \n and the trailing tab goes.
  window.report_page_notice(
      {"Order\n12 \x07"
       "filled",
       "Sold 3\r\nin full\t", "https://broker.example/a"});
  window.report_page_notice(
      {std::string(130, 'T'), std::string(600, 'b'), "http://127.0.0.1:8081/"});
  // A title of only whitespace counts as none, and the notice is refused with its own log line.
  window.report_page_notice({" \t", "no title", "https://broker.example/a"});
  window.report_page_notice({"Elsewhere", "", "https://ads.example/"});
  // Neither a foreign origin nor the local page counts as the broker's own, so both are logged and
  // not shown.
  window.report_page_notice({"Local", "", "kestia://localhost/index.html"});
  EXPECT_EQ(notifier.shown, (std::vector<std::pair<std::string, std::string>>{
                                {"Order12 filled", "Sold 3\nin full"},
                                {std::string(120, 'T'), std::string(500, 'b')}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "a page's notice in extra-1 was not shown: a notice needs a title",
                             "a page's notice in extra-1 was not shown: the page is not the "
                             "broker's own",
                             "a page's notice in extra-1 was not shown: the page is not the "
                             "broker's own",
                         }));
}

}  // namespace
}  // namespace kl
