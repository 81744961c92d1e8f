// The gateway on a fake host: which thread runs a command, exactly one answer per call, what a
// call gets before start-up has finished, and the command table's own refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "../../fake/fake_host.h"
#include "platform/services.h"
#include "services/exports.h"
#include "services/memory_credential_store.h"
#include "shell/commands.h"
#include "shell/gateway.h"
#include "test_url.h"

namespace kl {
namespace {

using fake::Delivered;
using fake::FakeHost;

constexpr const char* kTrustedPage = "https://broker.example/terminal";

using kl::test_support::url;

std::string failure(const std::string& text) {
  return failure_envelope(text);
}

struct Fixture {
  FakeHost host;
  WorkerPool pool{2};
  Gateway gateway;
  Window* main = nullptr;

  explicit Fixture(std::vector<PermissionSet> sets) : gateway(host, pool, std::move(sets)) {
    host.set_bridge_handler(
        [this](Window& window, const std::string& page, const std::string& command,
               std::string args, std::shared_ptr<BridgeCall> call) {
          gateway.handle(window, page, command, std::move(args), std::move(call));
        },
        0);
    WindowSettings settings;
    settings.label = "main";
    settings.address = kTrustedPage;
    main = host.create_window(settings, {}).value();
  }
  // One call, answered: the log once the first answer has arrived and every posted job has run.
  std::shared_ptr<Delivered> call(const std::string& command, const std::string& args = "{}",
                                  const std::string& page = kTrustedPage) {
    auto log = host.call(*main, page, command, args);
    EXPECT_TRUE(host.drain_until([&] { return log->count() > 0; })) << command;
    host.drain_until([] { return false; }, std::chrono::milliseconds(50));
    return log;
  }
};

PermissionSet probe_set(std::vector<std::string> commands) {
  PermissionSet set;
  set.name = "probe";
  set.windows = {"main"};
  set.pages = {PageKind::remote_https};
  set.commands = std::move(commands);
  return set;
}

CommandSpec probe(std::string name, RunsOn runs_on, CommandRun run) {
  return CommandSpec{std::move(name), runs_on, Check::none,
                     [run = std::move(run)](ArgReader&) { return run; }};
}

TEST(GatewayOnFakeHost, CommandsRunWhereTheTableSaysAndAnswersArriveOnTheWindowThread) {
  Fixture f({probe_set({"on_window", "on_worker"})});
  std::thread::id ran_on_window, ran_on_worker;
  f.gateway.add(probe("on_window", RunsOn::window_thread, [&](CommandCall& call, Reply reply) {
    ran_on_window = std::this_thread::get_id();
    EXPECT_EQ(call.window, f.main);
    reply(Answer("w"));
  }));
  f.gateway.add(probe("on_worker", RunsOn::background, [&](CommandCall& call, Reply reply) {
    ran_on_worker = std::this_thread::get_id();
    EXPECT_EQ(call.window, nullptr);  // the window belongs to the window thread
    reply(Answer("b"));
  }));

  auto window_log = f.call("on_window");
  auto worker_log = f.call("on_worker");
  EXPECT_EQ(ran_on_window, f.host.window_thread());
  EXPECT_NE(ran_on_worker, f.host.window_thread());
  EXPECT_NE(ran_on_worker, std::thread::id());
  EXPECT_EQ(window_log->envelopes, std::vector<std::string>{R"({"ok":true,"value":"w"})"});
  EXPECT_EQ(worker_log->envelopes, std::vector<std::string>{R"({"ok":true,"value":"b"})"});
  EXPECT_EQ(window_log->threads[0], f.host.window_thread());
  EXPECT_EQ(worker_log->threads[0], f.host.window_thread());
}

TEST(GatewayOnFakeHost, ALongTextIsReadOnAWorkerAndItsCommandRunsInTurnOnTheWindowThread) {
  Fixture f({probe_set({"long", "short"})});
  std::vector<std::string> ran;  // window thread only
  std::atomic<std::thread::id> read_on{};
  std::thread::id long_ran_on;
  f.gateway.add(
      CommandSpec{"long", RunsOn::window_thread, Check::none, [&](ArgReader& args) -> CommandRun {
                    read_on = std::this_thread::get_id();
                    const auto size = args.text("text").size();
                    return [&, size](CommandCall& call, Reply reply) {
                      ran.push_back("long");
                      long_ran_on = std::this_thread::get_id();
                      EXPECT_EQ(call.window, f.main);
                      reply(Answer(size));
                    };
                  }});
  f.gateway.add(probe("short", RunsOn::window_thread, [&](CommandCall&, Reply reply) {
    ran.push_back("short");
    reply(Answer(nullptr));
  }));
  const std::string long_text = R"({"text":")" + std::string(kReadAside, 'x') + R"("})";

  // The short call comes after the long one and waits for it.
  auto long_log = f.host.call(*f.main, kTrustedPage, "long", long_text);
  auto short_log = f.host.call(*f.main, kTrustedPage, "short", "{}");
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(f.host.drain_until([&] { return long_log->count() && short_log->count(); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"long", "short"}));
  EXPECT_NE(read_on.load(), f.host.window_thread());
  EXPECT_EQ(long_ran_on, f.host.window_thread());
  EXPECT_EQ(long_log->envelopes, std::vector<std::string>{R"({"ok":true,"value":1048576})"});
  EXPECT_EQ(short_log->envelopes, std::vector<std::string>{R"({"ok":true,"value":null})"});
  EXPECT_EQ(long_log->threads[0], f.host.window_thread());

  // A long text that is not JSON fails in its turn; a window that closed while its call was read
  // runs nothing.
  ran.clear();
  auto broken = f.host.call(*f.main, kTrustedPage, "long", long_text.substr(1));
  auto behind = f.host.call(*f.main, kTrustedPage, "short", "{}");
  ASSERT_TRUE(f.host.drain_until([&] { return broken->count() && behind->count(); }));
  EXPECT_EQ(broken->envelopes,
            std::vector<std::string>{failure("the arguments of command long are not JSON")});
  EXPECT_EQ(ran, std::vector<std::string>{"short"});

  ran.clear();
  auto orphan = f.host.call(*f.main, kTrustedPage, "long", long_text);
  ASSERT_TRUE(f.main->close().ok());
  ASSERT_TRUE(f.host.drain_until([&] { return orphan->count() > 0; }));
  EXPECT_EQ(orphan->envelopes,
            std::vector<std::string>{failure("the window that asked is closed")});
  EXPECT_TRUE(ran.empty());
}

TEST(GatewayOnFakeHost, EveryCallGetsExactlyOneAnswer) {
  Fixture f({probe_set({"twice", "throws_here", "throws_there", "drops", "never_runs"})});
  f.gateway.add(probe("twice", RunsOn::background, [](CommandCall&, Reply reply) {
    reply(Answer(1));
    reply(fail("a second answer"));
  }));
  f.gateway.add(probe("throws_here", RunsOn::window_thread,
                      [](CommandCall&, Reply) { throw std::runtime_error("boom"); }));
  f.gateway.add(probe("throws_there", RunsOn::background,
                      [](CommandCall&, Reply) { throw std::bad_alloc(); }));
  f.gateway.add(probe("drops", RunsOn::background, [](CommandCall&, Reply) {}));

  EXPECT_EQ(f.call("twice")->envelopes, std::vector<std::string>{R"({"ok":true,"value":1})"});
  EXPECT_EQ(f.call("throws_here")->envelopes,
            std::vector<std::string>{failure("command throws_here failed: boom")});
  EXPECT_EQ(f.call("throws_there")->envelopes,
            std::vector<std::string>{failure("command throws_there failed: std::bad_alloc")});
  auto dropped = f.call("drops");
  EXPECT_EQ(dropped->envelopes,
            std::vector<std::string>{failure("the shell ended the call without an answer")});
  EXPECT_EQ(dropped->threads, std::vector<std::thread::id>{f.host.window_thread()});
  // Admitted by the set but not in the table: refused once, like any unknown name.
  EXPECT_EQ(f.call("never_runs")->envelopes,
            std::vector<std::string>{failure("Command never_runs not allowed by ACL")});
}

TEST(GatewayOnFakeHost, ArgumentsThatAreNotJsonOrNotTextFailOnTheirOwn) {
  Fixture f({probe_set({"takes_text"})});
  bool ran = false;
  f.gateway.add(CommandSpec{"takes_text", RunsOn::window_thread, Check::none,
                            [&](ArgReader& args) -> CommandRun {
                              auto text = args.text("text");
                              return [&ran](CommandCall&, Reply reply) {
                                ran = true;
                                reply(Answer(nullptr));
                              };
                            }});
  const auto not_text = failure("the arguments of command takes_text are not valid text");
  const auto not_json = failure("the arguments of command takes_text are not JSON");
  // A lone surrogate anywhere, even under a key the command never reads, is not text.
  EXPECT_EQ(f.call("takes_text", R"({"text":"\ud800"})")->envelopes,
            std::vector<std::string>{not_text});
  EXPECT_EQ(f.call("takes_text", R"({"text":"x","other":["\udc00"]})")->envelopes,
            std::vector<std::string>{not_text});
  EXPECT_EQ(f.call("takes_text", "{\"text\":\"\xff\"}")->envelopes,
            std::vector<std::string>{not_text});
  EXPECT_EQ(f.call("takes_text", "undefined")->envelopes, std::vector<std::string>{not_json});
  EXPECT_EQ(f.call("takes_text", "[]")->envelopes,
            std::vector<std::string>{failure("command takes_text missing required key text")});
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.call("takes_text", R"({"text":"\ud83d\ude00"})")->envelopes,
            std::vector<std::string>{R"({"ok":true,"value":null})"});
  EXPECT_TRUE(ran);
}

TEST(GatewayOnFakeHost, ANameIsOneOfTheTableWholeOrNothing) {
  Fixture f({probe_set({"probe"})});
  int runs = 0;
  f.gateway.add(probe("probe", RunsOn::window_thread, [&](CommandCall&, Reply reply) {
    ++runs;
    reply(Answer(nullptr));
  }));
  const std::string cut("probe\0x", 7);
  EXPECT_EQ(f.call(cut)->envelopes,
            std::vector<std::string>{failure("Command " + cut + " not allowed by ACL")});
  EXPECT_EQ(f.call(std::string("probe\0", 6))->count(), 1u);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(f.call("probe")->count(), 1u);
  EXPECT_EQ(runs, 1);
}

TEST(GatewayOnFakeHost, ArgumentTextsLongerThanAnyCommandAcceptsAreRefusedUnread) {
  Fixture f({probe_set({"takes_text", "takes_more"})});
  std::size_t longest = 0;
  const auto takes = [&](std::string name, std::size_t largest) {
    return CommandSpec{std::move(name), RunsOn::window_thread, Check::none,
                       [&](ArgReader& args) -> CommandRun {
                         longest = std::max(longest, args.text("text").size());
                         return [](CommandCall&, Reply reply) { reply(Answer(nullptr)); };
                       },
                       largest};
  };
  f.gateway.add(takes("takes_text", 0));
  EXPECT_EQ(f.gateway.largest_arguments(), argument_text_bound(0));
  f.gateway.add(takes("takes_more", 1000));
  const std::size_t bound = argument_text_bound(1000);
  EXPECT_EQ(f.gateway.largest_arguments(), bound);
  EXPECT_EQ(bound, 6u * (1000u + 1024u * 1024u));

  // The bound is the table's, whichever command is called.
  const std::string head = R"({"text":")";
  const std::string fits = head + std::string(bound - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), bound);
  EXPECT_EQ(f.call("takes_text", fits)->envelopes,
            std::vector<std::string>{R"({"ok":true,"value":null})"});
  EXPECT_EQ(longest, bound - head.size() - 2);
  longest = 0;
  const std::string over = head + std::string(bound - head.size() - 1, 'x') + "\"}";
  EXPECT_EQ(f.call("takes_text", over)->envelopes,
            std::vector<std::string>{failure(
                "the arguments of command takes_text are larger than any command accepts")});
  EXPECT_EQ(longest, 0u);
}

TEST(GatewayOnFakeHost, PermissionSetsNameOnlyCommandsOfTheTable) {
  const CommandRun answer = [](CommandCall&, Reply reply) { reply(Answer(nullptr)); };
  PermissionSet set = probe_set({"known"});
  set.window_operations = {"known_too"};
  Fixture fixture({set});
  fixture.gateway.add(probe("known", RunsOn::window_thread, answer));
  const auto missing = fixture.gateway.sets_name_known_commands();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "the permission set probe names known_too, which the command table does not hold");
  fixture.gateway.add(probe("known_too", RunsOn::window_thread, answer));
  EXPECT_TRUE(fixture.gateway.sets_name_known_commands().ok());
}

TEST(GatewayOnFakeHost, UnparsableCallerIsRefusedByThePermissionSets) {
  Fixture f({probe_set({"anything"})});
  bool ran = false;
  f.gateway.add(probe("anything", RunsOn::window_thread, [&](CommandCall&, Reply reply) {
    ran = true;
    reply(Answer(nullptr));
  }));
  EXPECT_EQ(f.call("anything", "{}", "not an address")->envelopes,
            std::vector<std::string>{failure("Command anything not allowed by ACL")});
  EXPECT_FALSE(ran);
}

// The real command table, with no services behind it: nothing here may reach one.
struct TableFixture : Fixture {
  PlatformServices services;
  TableFixture() : Fixture(builtin_permission_sets()) {
    register_commands(gateway, host, services);
  }
};

TEST(GatewayOnFakeHost, TheTableBoundsArgumentTextsByItsLargestExport) {
  TableFixture f;
  EXPECT_EQ(f.gateway.largest_arguments(), argument_text_bound(export_size_limit));
}

TEST(GatewayOnFakeHost, ACallBeforeStartUpHasFinishedFailsTheCallerCheck) {
  TableFixture f;
  const std::string refused = failure("only the broker's own page may ask this application");
  EXPECT_EQ(f.call("show_notice", R"({"title":"t","body":"b"})")->envelopes,
            std::vector<std::string>{refused});
  EXPECT_EQ(f.call("connection_lost")->envelopes, std::vector<std::string>{refused});
  // Arguments are read before the check, so a malformed call hears about its arguments.
  EXPECT_EQ(f.call("save_export", R"({"name":"a.csv","content":""})")->envelopes,
            std::vector<std::string>{failure("command save_export missing required key open")});

  // Once the shared state exists, a page of another origin is refused the same way.
  f.gateway.set_access(std::make_shared<AccessState>(
      url("https://broker.example/"), std::nullopt, std::nullopt,
      std::vector<AccessPoint>{{"", url("https://broker.example/"), std::nullopt}}));
  EXPECT_EQ(f.call("load_credentials", "{}", "https://elsewhere.example/")->envelopes,
            std::vector<std::string>{refused});
}

// A store that waits (for an unlock prompt, say) holds no thread: the calls are answered when the
// store has answered, other commands are answered meanwhile, and credential commands still run
// one after another in the order they came.
TEST(GatewayOnFakeHost, CredentialCommandsAnswerWhenTheStoreDoes) {
  TableFixture f;
  auto owned = std::make_unique<test::MemoryCredentialStore>();
  test::MemoryCredentialStore& store = *owned;
  f.services.credentials = std::move(owned);
  store.defer = true;
  f.gateway.set_access(std::make_shared<AccessState>(
      url("https://broker.example/"), std::nullopt, std::nullopt,
      std::vector<AccessPoint>{{"", url("https://broker.example/"), std::nullopt}}));

  auto saved = f.host.call(*f.main, kTrustedPage, "save_credentials",
                           R"({"login":"12345","password":"pw"})");
  auto loaded = f.host.call(*f.main, kTrustedPage, "load_credentials", R"({"login":"12345"})");
  // The store has been asked for the first write only; nothing is answered yet, and the window
  // thread goes on with other calls.
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(store.reads, 0);
  EXPECT_EQ(f.call("is_fullscreen")->envelopes,
            std::vector<std::string>{R"({"ok":true,"value":false})"});
  EXPECT_EQ(saved->count(), 0u);
  EXPECT_EQ(loaded->count(), 0u);

  // The save's four steps (login entry, its earlier entry, last entry, its earlier entry), then
  // the load's reads.
  for (int step = 0; step < 4; ++step) {
    EXPECT_EQ(store.reads, 0) << step;
    ASSERT_TRUE(store.answer_next()) << step;
  }
  ASSERT_TRUE(f.host.drain_until([&] { return saved->count() > 0; }));
  EXPECT_EQ(saved->envelopes, std::vector<std::string>{R"({"ok":true,"value":null})"});
  EXPECT_EQ(loaded->count(), 0u);
  while (store.answer_next()) {
  }
  ASSERT_TRUE(f.host.drain_until([&] { return loaded->count() > 0; }));
  EXPECT_EQ(loaded->envelopes,
            std::vector<std::string>{R"({"ok":true,"value":{"login":"12345","password":"pw"}})"});
}

TEST(GatewayOnFakeHost, WindowOperationsCheckTheirArgumentsAndTheWindowOnce) {
  TableFixture f;
  const auto only = [](const std::string& envelope) { return std::vector<std::string>{envelope}; };
  EXPECT_EQ(f.call("is_fullscreen")->envelopes, only(R"({"ok":true,"value":false})"));
  EXPECT_EQ(f.call("set_fullscreen", R"({"fullscreen":true})")->envelopes,
            only(R"({"ok":true,"value":null})"));
  EXPECT_EQ(f.call("is_fullscreen")->envelopes, only(R"({"ok":true,"value":true})"));
  EXPECT_EQ(f.call("set_theme", R"({"theme":"sepia"})")->envelopes,
            only(failure("unknown theme sepia; use \"dark\", \"light\" or null")));
  EXPECT_EQ(f.call("set_theme", R"({"theme":"light"})")->count(), 1u);
  EXPECT_EQ(static_cast<fake::FakeWindow*>(f.main)->theme, Theme::light);
  EXPECT_EQ(f.call("set_theme", R"({"theme":null})")->count(), 1u);
  EXPECT_EQ(static_cast<fake::FakeWindow*>(f.main)->theme, Theme::dark);
  // The main window's pages may not resize it.
  EXPECT_EQ(f.call("set_size", R"({"width":10,"height":10})")->envelopes,
            only(failure("Command set_size not allowed by ACL")));
}

TEST(WindowOperations, SizesAndClosedWindowsAreCheckedBeforeTheBackend) {
  FakeHost host;
  WindowSettings settings;
  settings.label = "update";
  Window& window = *host.create_window(settings, {}).value();
  struct Case {
    std::uint32_t width, height;
    const char* error;
  } cases[] = {
      {0, 10, "a window needs a width and a height"},
      {10, 0, "a window needs a width and a height"},
      {kMaxWindowSide + 1, 10, "a window cannot be that large"},
      {4294967295u, 4294967295u, "a window cannot be that large"},
      {kMaxWindowSide, kMaxWindowSide, nullptr},
  };
  for (const auto& c : cases) {
    auto sized = window.set_size(c.width, c.height);
    EXPECT_EQ(sized.ok(), c.error == nullptr) << c.width << "x" << c.height;
    if (c.error && !sized.ok()) {
      EXPECT_EQ(sized.error(), c.error);
    }
  }
  EXPECT_EQ(window.record().width, kMaxWindowSide);

  ASSERT_TRUE(window.close().ok());
  for (auto result : {window.navigate("https://x.example/"), window.set_title("t"),
                      window.set_fullscreen(true), window.center(), window.close(),
                      window.set_focus(), window.set_size(10, 10), window.show()}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the window is closed");
  }
  EXPECT_FALSE(window.current_address().ok());
}

TEST(ZoomKeys, StepsAreBoundedAndResetToOne) {
  EXPECT_DOUBLE_EQ(next_zoom_level(ZoomStep::in, 1.0), 1.1);
  EXPECT_DOUBLE_EQ(next_zoom_level(ZoomStep::out, 1.1), 1.0);
  EXPECT_DOUBLE_EQ(next_zoom_level(ZoomStep::in, 4.9), 5.0);
  EXPECT_DOUBLE_EQ(next_zoom_level(ZoomStep::out, 0.26), 0.25);
  EXPECT_DOUBLE_EQ(next_zoom_level(ZoomStep::reset, 3.0), 1.0);
}

}  // namespace
}  // namespace kl
