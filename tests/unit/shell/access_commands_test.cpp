// `remember_access_points` and `access_points` through the gateway on the fake host: the answers
// a page receives, and every malformed argument answered with its sentence while nothing is
// written and the trusted-server list stays as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../fake/fake_host.h"
#include "../../fake/fake_services.h"
#include "core/log.h"
#include "server/access_points.h"
#include "server/loopback_server.h"
#include "server/minisign_tool.h"
#include "shell/commands.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using fake::Delivered;
using fake::FakeHost;

// Makes a JSON string literal of `text`, so a list or signature can travel as a string member of
// the arguments.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump();
}

// A function-local static, so every test in the process signs with the same key that `Fixture`
// hands to `AccessState`.
const kl_test::MinisignTool& tool() {
  static const kl_test::MinisignTool made;
  return made;
}

// Members are built in declaration order: both servers exist before `data` is named, and `access`
// is set in the constructor. The process id and test name in `data` keep concurrent runs from
// sharing a folder.
struct Fixture {
  test_support::LoopbackServer configured_server{test_support::Behaviour::silent};
  test_support::LoopbackServer second_server{test_support::Behaviour::silent};
  fs::path data =
      fs::temp_directory_path() / ("kl-access-commands-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  FakeHost host;
  WorkerPool pool{2};
  fake::FakeServices services{data};
  Gateway gateway{host, pool, builtin_permission_sets()};
  std::shared_ptr<AccessState> access;
  Window* main = nullptr;

  // Removing `data` first matters because the malformed-argument test asserts the folder never
  // comes to exist; a leftover from an earlier run would fail it.
  Fixture() {
    fs::remove_all(data);
    const Url configured = configured_server.url("/");
    // The trusted list starts from the configured server alone, which is the single entry the
    // failure cases expect to remain.
    access = std::make_shared<AccessState>(configured, tool().key_text(), data,
                                           build_trusted_list(configured, {}));
    gateway.set_access(access);
    register_commands(gateway, host, *services.bundle);
    // Every page call reaches the gateway, with the gateway's largest accepted argument size
    // passed as the bridge's bound.
    host.set_bridge_handler(
        [this](Window& window, const std::string& page, const std::string& command,
               std::string args, std::shared_ptr<BridgeCall> call) {
          gateway.handle(window, page, command, std::move(args), std::move(call));
        },
        gateway.largest_arguments());
    WindowSettings settings;
    settings.label = "main";
    main = host.create_window(settings, {}).value();
  }
  ~Fixture() { fs::remove_all(data); }

  // The configured server's page, used whenever a call names no other page.
  std::string page() const { return configured_server.url("/terminal").href(); }

  // The envelope the page receives.
  std::string call(const std::string& command, const std::string& args,
                   const std::string& page_address = "") {
    // An empty `page_address` means the configured server's page. The host is driven until the
    // call's log holds an envelope; an empty string comes back only when none arrived.
    auto log = host.call(*main, page_address.empty() ? page() : page_address, command, args);
    EXPECT_TRUE(host.drain_until([&] { return log->count() > 0; })) << command;
    std::lock_guard guard(log->lock);
    return log->envelopes.empty() ? "" : log->envelopes.front();
  }
  // A list with a single point, the second server in region EU, which `remember_access_points`
  // adds to the configured one.
  std::string list_text() const {
    return "{\"points\": [{\"name\": \"Second\", \"url\": \"" + second_server.url("/").href() +
           "\", \"region\": \"EU\"}]}";
  }
};

// The answer 2 counts the configured server plus the list's one point. Asking from the second
// server's page afterwards shows that remembering made that page trusted. Its entry is the one
// marked "here", and the configured server stays first.
TEST(AccessCommands, RememberThenMeasureFromTheSecondServersPage) {
  Fixture f;
  const std::string list = f.list_text();
  LogCapture log;
  EXPECT_EQ(f.call("remember_access_points", "{\"list\": " + quoted(list) + ", \"signature\": " +
                                                 quoted(tool().sign(list)) + "}"),
            R"({"ok":true,"value":2})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"access servers: 2 trusted"});

  // The second server's page is trusted now; only its entry is "here".
  const std::string second = f.second_server.url("/desk?x=1").href();
  const std::string text = f.call("access_points", "{}", second);
  // Members reach the page in their order.
  EXPECT_NE(text.find(R"({"name":"Second","url":"http://127.0.0.1:)" +
                      std::to_string(f.second_server.port()) + R"(","region":"EU","latency_ms":)"),
            std::string::npos)
      << text;
  // Parsed with ordered_json so the member order checked in the raw text above is kept.
  const auto envelope = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(envelope.at("ok"), true) << envelope.dump();
  const auto& points = envelope.at("value").at("points");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].at("here"), false);
  EXPECT_EQ(points[1].at("here"), true);
  EXPECT_EQ(points[1].at("name"), "Second");
  EXPECT_EQ(points[1].at("url"), "http://127.0.0.1:" + std::to_string(f.second_server.port()));
  EXPECT_TRUE(points[1].at("latency_ms").is_number_integer());
}

TEST(AccessCommands, MalformedArgumentsAnswerTheirSentenceAndChangeNothing) {
  Fixture f;
  const std::string list = f.list_text();
  const std::string signature = tool().sign(list);
  // Ten megabytes exceeds the 65536-byte bound on either string, so it exercises the size check
  // rather than the signature.
  const std::string ten_mb(10 * 1024 * 1024, 'a');
  // 100000 nested arrays where a string is expected; the gateway answers with a type mismatch
  // naming "sequence".
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // As deep as a list within the size bound can be.
  const std::string deep_list =
      "{\"points\": " + std::string(32000, '[') + std::string(32000, ']') + "}";
  // The case list also fixes the order of checks. Argument types are checked before the page's
  // origin: the foreign page with `list` 5 gets the type sentence rather than the refusal.
  const std::string r = "remember_access_points";
  const std::string refused = "only the broker's own page may ask this application";
  const auto invalid = [&](const std::string& key, const std::string& found) {
    return "invalid args `" + key + "` for command `" + r + "`: invalid type: " + found +
           ", expected a string";
  };
  const struct {
    const char* what;
    std::string command;
    std::string args;
    std::string page;      // empty: the configured server's page
    std::string sentence;  // the whole failure, or its beginning when it ends in "..."
  } cases[] = {
      {"no arguments", r, "{}", "", "command " + r + " missing required key list"},
      {"arguments not an object", r, "[1, 2]", "", "command " + r + " missing required key list"},
      {"no signature", r, "{\"list\": " + quoted(list) + "}", "",
       "command " + r + " missing required key signature"},
      {"list a number", r, "{\"list\": 5, \"signature\": \"x\"}", "",
       invalid("list", "integer `5`")},
      {"list null", r, "{\"list\": null, \"signature\": \"x\"}", "", invalid("list", "null")},
      {"list an object", r, "{\"list\": {\"points\": []}, \"signature\": \"x\"}", "",
       invalid("list", "map")},
      {"signature a boolean", r, "{\"list\": " + quoted(list) + ", \"signature\": true}", "",
       invalid("signature", "boolean `true`")},
      {"list deeply nested", r, "{\"list\": " + deep + ", \"signature\": \"x\"}", "",
       invalid("list", "sequence")},
      {"lone surrogate in the list", r, "{\"list\": \"\\ud800\", \"signature\": \"x\"}", "",
       "the arguments of command " + r + " are not valid text"},
      {"lone surrogate in the signature", r,
       "{\"list\": " + quoted(list) + ", \"signature\": \"\\udc00\"}", "",
       "the arguments of command " + r + " are not valid text"},
      {"10 MB list", r,
       "{\"list\": " + quoted(ten_mb) + ", \"signature\": " + quoted(signature) + "}", "",
       "the list is larger than 65536 bytes"},
      {"10 MB signature", r,
       "{\"list\": " + quoted(list) + ", \"signature\": " + quoted(ten_mb) + "}", "",
       "the signature is larger than 65536 bytes"},
      {"signature not base64", r,
       "{\"list\": " + quoted(list) + ", \"signature\": \"not base64!\"}", "", "not base64: ..."},
      {"deeply nested list, signed", r,
       "{\"list\": " + quoted(deep_list) + ", \"signature\": " + quoted(tool().sign(deep_list)) +
           "}",
       "", "the list is not JSON of its shape: ..."},
      {"a foreign page with a good list", r,
       "{\"list\": " + quoted(list) + ", \"signature\": " + quoted(signature) + "}",
       "https://elsewhere.example/", refused},
      {"a foreign page with a bad argument", r, "{\"list\": 5}", "https://elsewhere.example/",
       invalid("list", "integer `5`")},
      {"access_points with a lone surrogate", "access_points", "{\"x\": \"\\ud800\"}", "",
       "the arguments of command access_points are not valid text"},
      {"access_points from a foreign page", "access_points", "{}", "http://127.0.0.1:1/", refused},
      {"access_points from the local page", "access_points", "{}", "kestia://localhost/index.html",
       refused},
  };
  // Capturing the log across all cases lets the last check show that no failure writes a log line.
  LogCapture log;
  for (const auto& c : cases) {
    const std::string envelope = f.call(c.command, c.args, c.page);
    const auto reply = nlohmann::json::parse(envelope);
    ASSERT_EQ(reply.at("ok"), false) << c.what << ": " << envelope.substr(0, 300);
    const std::string error = reply.at("error");
    // A sentence ending in "..." is matched as a prefix of the error, since the rest depends on
    // the decoder or parser.
    if (c.sentence.size() > 3 && c.sentence.substr(c.sentence.size() - 3) == "...")
      EXPECT_EQ(error.rfind(c.sentence.substr(0, c.sentence.size() - 3), 0), 0u)
          << c.what << ": " << error.substr(0, 300);
    else
      EXPECT_EQ(error, c.sentence) << c.what;
    // Checked after every case: the data folder was never created, and the trusted list still
    // holds only the configured server.
    EXPECT_FALSE(fs::exists(f.data)) << c.what;
    ASSERT_EQ(f.access->trusted().size(), 1u) << c.what;
    EXPECT_EQ(f.access->trusted()[0].url.href(), f.configured_server.url("/").href()) << c.what;
  }
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace kl
