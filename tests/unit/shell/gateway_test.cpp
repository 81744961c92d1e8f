/*
 * Tests for the gateway's checks on calls from pages. They cover the built-in and parsed
 * permission sets, which admit a command by window label, page kind and command name. They also
 * cover the argument reader, including a large value decoded inside the call's own text, the
 * same-origin check against the trusted list, and the update-window check. Every expected refusal
 * is compared as a whole string, so changing any wording in the gateway means changing these
 * tables too.
 */
#include <gtest/gtest.h>

#include "shell/gateway.h"
#include "shell/permissions.h"
#include "test_url.h"

namespace kl {
namespace {

using kl::test_support::url;

// Each row gives a command, the window label, the page address and whether it is admitted. Labels
// match only as a whole name or through a pattern: "extra-3" passes, while "extra" and "mainly" do
// not. Update commands pass only from the update window on the local page, and a file address is
// refused even for main.
TEST(Permissions, BuiltinSetsAdmitByWindowPageKindAndName) {
  const auto& sets = builtin_permission_sets();
  // The row expectations assume exactly these two sets, so adding a built-in set must also revisit
  // this count and the table.
  ASSERT_EQ(sets.size(), 2u);
  struct Case {
    const char* command;
    const char* label;
    const char* page;
    bool admitted;
  } cases[] = {
      {"show_notice", "main", "https://broker.example/terminal", true},
      {"show_notice", "main", "http://127.0.0.1:8080/", true},
      {"show_notice", "extra-3", "https://elsewhere.example/", true},
      {"load_credentials", "main", "kestia://localhost/index.html", true},
      {"show_notice", "main", "file:///etc/passwd", false},
      {"show_notice", "update", "kestia://localhost/update.html", false},
      {"install_update", "main", "https://broker.example/", false},
      {"install_update", "update", "kestia://localhost/update.html", true},
      {"run_update_check", "update", "kestia://localhost/update.html", true},
      {"check_for_update", "update", "kestia://localhost/update.html", false},
      {"check_for_update", "extra-1", "https://broker.example/", true},
      {"run_update_check", "update", "https://broker.example/", false},
      {"set_fullscreen", "main", "https://broker.example/", true},
      {"set_size", "main", "https://broker.example/", false},
      {"set_size", "update", "kestia://localhost/update.html", true},
      {"no_such_command", "main", "https://broker.example/", false},
      {"show_notice", "extra", "https://broker.example/", false},
      {"show_notice", "mainly", "https://broker.example/", false},
  };
  // The streamed text names the failing row, because the rows are not otherwise told apart in the
  // output.
  for (const auto& c : cases)
    EXPECT_EQ(permitted(sets, c.command, c.label, url(c.page)), c.admitted)
        << c.command << " from " << c.label << " at " << c.page;
}

TEST(Permissions, ASetIsReadInTheCommandTablesWords) {
  // Adjacent raw literals join into one JSON object, and "remote https" is the written form of
  // PageKind::remote_https.
  auto set =
      parse_permission_set(R"({"name":"x","description":"for people","windows":["main","extra-*"],)"
                           R"("pages":["local","remote https"],"commands":["save_export"],)"
                           R"("window_operations":["set_size"]})");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->name, "x");
  EXPECT_EQ(set->windows, (std::vector<std::string>{"main", "extra-*"}));
  EXPECT_EQ(set->pages, (std::vector<PageKind>{PageKind::local, PageKind::remote_https}));
  EXPECT_EQ(set->commands, std::vector<std::string>{"save_export"});
  EXPECT_EQ(set->window_operations, std::vector<std::string>{"set_size"});
  // Admitted because set_size is listed under window_operations, "extra-2" matches "extra-*" and
  // the page is remote over https.
  EXPECT_TRUE(permitted({*set}, "set_size", "extra-2", url("https://broker.example/")));
  // Refused because a plain http page is neither local nor remote https, even though the command
  // is listed.
  EXPECT_FALSE(permitted({*set}, "save_export", "main", url("http://broker.example/")));

  // Every field except name; each refused text below wraps it in braces and adds or breaks one
  // field.
  const std::string whole =
      R"("windows":["main"],"pages":["local"],"commands":["show_notice"],"window_operations":[])";
  // Errors found before the set's name is known are worded alone. Later errors are prefixed with
  // "the permission set x:", which is why these rows all carry name "x".
  const struct {
    std::string text;
    std::string failure;
  } refused[] = {
      {"[]", "a permission set is not a JSON object"},
      {"{" + whole + "}", "a permission set needs a name"},
      {R"({"name":"x","local":true,)" + whole + "}",
       "a permission set has an unknown field `local`"},
      {R"({"name":"x","windows":["main"],"pages":["remote"],"commands":[],"window_operations":[]})",
       "the permission set x: unknown page kind \"remote\""},
      {R"({"name":"x","windows":["main"],"pages":[],"commands":["allow-show-notice"],)"
       R"("window_operations":[]})",
       "the permission set x: `commands` holds \"allow-show-notice\", which names nothing"},
      {R"({"name":"x","windows":["main"],"pages":[],"commands":[]})",
       "the permission set x: missing field `window_operations`"},
      {R"({"name":"x","windows":"main","pages":[],"commands":[],"window_operations":[]})",
       "the permission set x: `windows` is not a list"},
  };
  for (const auto& c : refused) {
    const auto read = parse_permission_set(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.failure);
  }
}

TEST(Arguments, ReadInOrderWithExactTexts) {
  struct Read {
    std::string name, content;
    bool open = false;
    std::optional<std::string> encoding;
    std::optional<bool> reveal;
  };
  // The order in which the command table reads save_export's arguments.
  const auto read_save_export = [](const char* args, Read& out) {
    // Parses the call's argument text once, and the reader then takes values out of that result by
    // key.
    auto given = ArgumentText::read(args, "save_export");
    EXPECT_TRUE(given.ok()) << args;
    // Keys are read in the command table's order, and the reader keeps only the first failure. For
    // {}, only the missing name is reported, not content or open.
    ArgReader reader("save_export", given.value());
    out.name = reader.text("name");
    out.content = reader.text("content");
    out.open = reader.boolean("open");
    out.encoding = reader.optional_text("encoding");
    out.reveal = reader.optional_boolean("reveal");
    // Null or absent optional keys give no value rather than a failure, and unlisted keys such as
    // "extra" are ignored.
    return reader.failure();
  };
  struct Case {
    const char* args;
    const char* error;  // nullptr: admitted
  } cases[] = {
      {R"({"name":"a.csv","content":""})", "command save_export missing required key open"},
      {R"({})", "command save_export missing required key name"},
      {R"({"name":5,"content":""})",
       "invalid args `name` for command `save_export`: invalid type: integer `5`, expected a "
       "string"},
      {R"({"name":"a","content":"","open":"yes"})",
       "invalid args `open` for command `save_export`: invalid type: string \"yes\", expected a "
       "boolean"},
      {R"({"name":"a","content":"","open":true,"encoding":true})",
       "invalid args `encoding` for command `save_export`: invalid type: boolean `true`, expected "
       "a string"},
      {R"({"name":1.5})",
       "invalid args `name` for command `save_export`: invalid type: floating point `1.5`, "
       "expected a string"},
      {R"({"name":[1]})",
       "invalid args `name` for command `save_export`: invalid type: sequence, expected a string"},
      {R"({"name":{"a":"b"}})",
       "invalid args `name` for command `save_export`: invalid type: map, expected a string"},
      {R"({"name":null})",
       "invalid args `name` for command `save_export`: invalid type: null, expected a string"},
      {R"({"name":"a","content":"","open":false})", nullptr},
      {R"({"name":"a","content":"","open":false,"encoding":null,"reveal":null,"extra":1})",
       nullptr},
  };
  for (const auto& c : cases) {
    Read read;
    const auto failure = read_save_export(c.args, read);
    if (c.error) {
      ASSERT_TRUE(failure.has_value()) << c.args;
      EXPECT_EQ(failure->text, c.error);
    } else {
      // The message dereferences failure, but it is streamed only when the assertion fails, which
      // is exactly when failure holds a value.
      ASSERT_FALSE(failure.has_value()) << failure->text;
      EXPECT_EQ(read.name, "a");
      EXPECT_FALSE(read.open);
      EXPECT_FALSE(read.encoding.has_value());
      EXPECT_FALSE(read.reveal.has_value());
    }
  }
}

TEST(Arguments, ALargeTextIsDecodedInTheCallsOwnTextAndTheOthersStayReadable) {
  // The content takes up most of the text: it becomes the text itself, decoded where it lay;
  // the name before it and the values after it read as before.
  const std::string content =
      "2024-01-02;\"EUR/USD\";1.1\n\u00e9\u20ac\U0001f600\\" + std::string(4096, 'x');
  std::string text = nlohmann::json{
      {"name", "a \"b\".csv"},
      {"content", content},
      {"open", true},
      {"encoding", nullptr},
      {"reveal", false}}.dump();
  // Taken before reading so that the later pointer comparison can tell whether the decoded content
  // reuses this storage.
  const char* buffer = text.data();
  auto given = ArgumentText::read(text, "save_export");
  ASSERT_TRUE(given.ok());
  // Passing the text lets the reader decode a value in place inside it.
  ArgReader reader("save_export", given.value(), &text);
  // The name comes before the content in the text and is still read correctly when the content
  // takes over the buffer.
  EXPECT_EQ(reader.text("name"), "a \"b\".csv");
  const std::string read = reader.text("content");
  EXPECT_EQ(read, content);
  // Equal pointers show that the decoded content occupies the start of the original buffer.
  EXPECT_EQ(read.data(), buffer) << "the content was copied";
  EXPECT_TRUE(reader.boolean("open"));
  EXPECT_FALSE(reader.optional_text("encoding").has_value());
  EXPECT_EQ(reader.optional_boolean("reveal"), std::optional<bool>(false));
  EXPECT_FALSE(reader.failure().has_value());

  // Small values are copied and leave the text as it was.
  std::string small = R"({"title":"t\n","body":"a much longer body than the title"})";
  // Kept as a copy so the buffer can be checked for untouched bytes after reading.
  const std::string before = small;
  auto parts = ArgumentText::read(small, "show_notice");
  ASSERT_TRUE(parts.ok());
  ArgReader notice("show_notice", parts.value(), &small);
  EXPECT_EQ(notice.text("title"), "t\n");
  EXPECT_EQ(small, before);
}

TEST(CallerCheck, SameOriginAsATrustedServerOnly) {
  // Only the trusted list (the fourth argument) decides here. The explicit :443 and the default
  // port count as the same origin.
  AccessState access(url("https://broker.example:443/terminal"), std::nullopt, std::nullopt,
                     {AccessPoint{"", url("https://broker.example/terminal"), std::nullopt},
                      AccessPoint{"b", url("https://backup.example:8443/"), std::nullopt}});
  // Every refusal carries this same text, whatever part of the origin differed.
  const char* refused = "only the broker's own page may ask this application";
  struct Case {
    const char* page;
    bool admitted;
  } cases[] = {
      {"https://broker.example/", true},       {"https://broker.example:443/other/path?x#y", true},
      {"https://backup.example:8443/x", true}, {"http://broker.example/", false},
      {"https://broker.example:8443/", false}, {"https://sub.broker.example/", false},
      {"https://backup.example/", false},      {"kestia://localhost/index.html", false},
  };
  // Path, query and fragment are ignored. Scheme, full host and port must all match one trusted
  // entry, so a subdomain, plain http or another port is refused.
  for (const auto& c : cases) {
    auto checked = caller_check(access, url(c.page));
    EXPECT_EQ(checked.ok(), c.admitted) << c.page;
    // Only rows both expected and found refused are checked for the text; a wrongly admitted row
    // is already reported above.
    if (!c.admitted && !checked.ok()) {
      EXPECT_EQ(checked.error(), refused);
    }
  }
  // The list of the moment counts: a dropped access point is refused at its next call.
  access.replace_trusted({AccessPoint{"", url("https://broker.example/"), std::nullopt}});
  EXPECT_FALSE(caller_check(access, url("https://backup.example:8443/x")).ok());
  // A page whose address does not parse never reaches the check: the gateway refuses it first
  // (GatewayOnFakeHost.UnparsableCallerIsRefusedByThePermissionSets).
}

// Both conditions are needed: the "update" label and the local update page.
TEST(UpdateWindowCheck, LabelAndLocalPageBothRequired) {
  EXPECT_TRUE(
      update_window_check("run_update_check", "update", url("kestia://localhost/update.html"))
          .ok());
  auto wrong_page = update_window_check("install_update", "update", url("https://broker.example/"));
  ASSERT_FALSE(wrong_page.ok());
  // The message depends on the command: install_update and run_update_check get different texts.
  EXPECT_EQ(wrong_page.error(), "Only the update window may install an update.");
  auto wrong_label =
      update_window_check("run_update_check", "main", url("kestia://localhost/update.html"));
  ASSERT_FALSE(wrong_label.ok());
  EXPECT_EQ(wrong_label.error(), "Only the update window may ask for an update.");
}

}  // namespace
}  // namespace kl
