#include "services/credentials.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/settled.h"
#include "memory_credential_store.h"

namespace kl {
namespace {

using nlohmann::json;
using test::MemoryCredentialStore;
using test_support::settled;

Url https_server(std::string host, std::optional<std::uint16_t> port = std::nullopt) {
  Url url;
  url.scheme = "https";
  url.host_kind = HostKind::domain;
  url.host = std::move(host);
  url.port = port;
  url.path = {""};
  return url;
}

const Url server = https_server("broker.test");
const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}
const std::string last_target = "broker.test.com.platform.terminal";
const std::string earlier_last_target = "broker.test.Lumetra";
std::string login_target(const std::string& login) {
  return "broker.test#" + login + ".com.platform.terminal";
}
std::string earlier_login_target(const std::string& login) {
  return "broker.test#" + login + ".Lumetra";
}
json record(const std::string& login, const std::string& password) {
  return json{{"login", login}, {"password", password}};
}

void save(MemoryCredentialStore& store, const std::string& login, const std::string& password) {
  const auto saved = settled(save_credentials(store, server, login, password));
  ASSERT_TRUE(saved.ok()) << saved.error();
}
json load(MemoryCredentialStore& store, const std::optional<std::string>& login) {
  auto loaded = settled(load_credentials(store, server, login));
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  return loaded.ok() ? *loaded : json("failed");
}

TEST(StoredForm, IsCompactWithLoginFirstAndJsonEscapes) {
  EXPECT_EQ(stored_form({"12345", "pw"}), R"({"login":"12345","password":"pw"})");
  const Saved awkward{" 1\"2\\ ", "p\nw\x01\xC3\xA9"};
  EXPECT_EQ(stored_form(awkward), R"({"login":" 1\"2\\ ","password":"p\nw\u0001é"})");
  EXPECT_EQ(read_stored_form(stored_form(awkward)), awkward);
}

TEST(StoredForm, ReadsObjectsAndPairsOnly) {
  const std::optional<Saved> pair = Saved{"12345", "pw"};
  const struct {
    const char* text;
    std::optional<Saved> expected;
  } cases[] = {
      {R"({"login":"12345","password":"pw"})", pair},
      {R"({"password":"pw","login":"12345"})", pair},
      {R"({"login":"12345","remember":true,"password":"pw"})", pair},
      {" \n\t{ \"login\" : \"12345\" , \"password\" : \"pw\" }\r\n ", pair},
      {R"(["12345","pw"])", pair},
      {R"({"login":"","password":""})", Saved{"", ""}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not json", std::nullopt},
      {R"({"login":"12345"})", std::nullopt},
      {R"({"login":"12345","password":7})", std::nullopt},
      {R"({"login":null,"password":"pw"})", std::nullopt},
      {R"({"login":"1","login":"2","password":"pw"})", std::nullopt},
      {R"(["12345"])", std::nullopt},
      {R"(["12345","pw","extra"])", std::nullopt},
      {R"(["12345",1])", std::nullopt},
      {R"({"login":"12345","password":"pw"} trailing)", std::nullopt},
      {R"({"login":"12345","password":"pw"}{})", std::nullopt},
      {R"("12345")", std::nullopt},
      {"{\"login\":\"\xFF\",\"password\":\"pw\"}", std::nullopt},
      {R"({"outer":{"login":"1","password":"2"}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stored_form(c.text), c.expected) << c.text;
}

TEST(Login, ValidIsOneToEighteenDigitsAfterTrimming) {
  const struct {
    const char* login;
    bool valid;
  } cases[] = {
      {"12345", true},
      {"0", true},
      {" 12345 ", true},
      {"\t12345\n", true},
      {"\u00A012345\u3000", true},
      {"123456789012345678", true},
      {"1234567890123456789", false},
      {"", false},
      {"   ", false},
      {"12a45", false},
      {"12 45", false},
      {"+12345", false},
      {"\u0661\u0662", false},  // Arabic-Indic digits are not ASCII digits
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_login(c.login), c.valid) << c.login;
}

TEST(ServerKey, FromParsedAddresses) {
  const struct {
    const char* address;
    const char* key;  // empty: no host
  } cases[] = {
      {"https://broker.test/", "broker.test"},
      {"https://broker.test:443/terminal", "broker.test"},
      {"HTTP://Broker.TEST:80", "broker.test"},
      {"https://broker.test:8443", "broker.test:8443"},
      {"http://broker.test:443", "broker.test:443"},
      {"https://[::1]:443/", "[::1]"},
      {"https://127.0.0.1:9000/", "127.0.0.1:9000"},
      {"file:///srv/terminal", ""},
      {"data:text/html,hello", ""},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.address);
    ASSERT_TRUE(url.ok()) << c.address << ": " << url.error();
    const auto key = server_key(*url);
    if (*c.key)
      EXPECT_EQ(key.ok() ? *key : key.error(), c.key) << c.address;
    else
      EXPECT_EQ(key.ok() ? *key : key.error(), "the server has no host") << c.address;
  }
}

TEST(EntryLimits, CountUtf16CodeUnits) {
  const std::string user_512_units = repeat(emoji, 256);
  const struct {
    std::string user;
    std::string failure;  // empty when the entry is made
  } cases[] = {
      {std::string(513, 'u'), ""},
      {std::string(514, 'u'), "Attribute 'user' is longer than platform limit of 513 chars"},
      {user_512_units + "u", ""},
      {user_512_units + emoji, "Attribute 'user' is longer than platform limit of 513 chars"},
  };
  for (const auto& c : cases) {
    const auto entry = make_credential_entry("com.platform.terminal", c.user);
    if (c.failure.empty()) {
      ASSERT_TRUE(entry.ok()) << entry.error();
      EXPECT_EQ(entry->target, c.user + ".com.platform.terminal");
      EXPECT_EQ(entry->service, "com.platform.terminal");
      EXPECT_EQ(entry->user, c.user);
    } else {
      EXPECT_EQ(entry.error(), c.failure);
    }
  }
  EXPECT_EQ(make_credential_entry(std::string(32767, 's'), "u").error(),
            "Attribute 'target' is longer than platform limit of 32767 chars");
  EXPECT_TRUE(make_credential_entry(std::string(32765, 's'), "u").ok());

  EXPECT_TRUE(check_secret_limit(std::string(1280, 'x')).ok());
  EXPECT_EQ(check_secret_limit(std::string(1281, 'x')).error(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(utf16_length("a\xC3\xA9" + emoji), 4u);
}

TEST(SaveCredentials, ValidLoginWritesLoginEntryAndLastEntry) {
  MemoryCredentialStore store;
  save(store, "12345", "secret");
  ASSERT_EQ(store.entries.size(), 2u);
  const std::string stored = R"({"login":"12345","password":"secret"})";
  const auto& by_login = store.entries.at("broker.test#12345.com.platform.terminal");
  EXPECT_EQ(by_login.service, "com.platform.terminal");
  EXPECT_EQ(by_login.user, "broker.test#12345");
  EXPECT_EQ(by_login.secret, stored);
  const auto& last = store.entries.at("broker.test.com.platform.terminal");
  EXPECT_EQ(last.service, "com.platform.terminal");
  EXPECT_EQ(last.user, "broker.test");
  EXPECT_EQ(last.secret, stored);
}

TEST(SaveCredentials, LoginWithSurroundingSpacesKeepsThemInTheRecord) {
  MemoryCredentialStore store;
  save(store, " 12345 ", "pw");
  ASSERT_TRUE(store.entries.count(login_target("12345")));
  EXPECT_EQ(store.entries.at(login_target("12345")).user, "broker.test#12345");
  EXPECT_EQ(store.entries.at(login_target("12345")).secret,
            R"({"login":" 12345 ","password":"pw"})");
  EXPECT_EQ(load(store, "12345"), record(" 12345 ", "pw"));
  EXPECT_EQ(load(store, "\t12345"), record(" 12345 ", "pw"));
}

TEST(SaveCredentials, InvalidLoginGoesToTheLastEntryOnly) {
  for (const std::string login : {"trader7", "1234567890123456789", ""}) {
    MemoryCredentialStore store;
    save(store, login, "pw");
    EXPECT_EQ(store.targets(), std::vector<std::string>{last_target}) << login;
    EXPECT_EQ(load(store, login), record(login, "pw")) << login;
    save(store, "67890", "other");
    EXPECT_EQ(load(store, login), json(nullptr)) << login;
  }
}

TEST(LoadCredentials, LastAndPerLogin) {
  MemoryCredentialStore store;
  EXPECT_EQ(load(store, std::nullopt), json(nullptr));
  EXPECT_EQ(load(store, "12345"), json(nullptr));
  save(store, "12345", "first");
  save(store, "67890", "second");
  EXPECT_EQ(load(store, std::nullopt), record("67890", "second"));
  EXPECT_EQ(load(store, "12345"), record("12345", "first"));
  EXPECT_EQ(load(store, "67890"), record("67890", "second"));
  EXPECT_EQ(load(store, "55555"), json(nullptr));
}

TEST(LoadCredentials, ComparisonIsExact) {
  MemoryCredentialStore store;
  save(store, "Trader", "pw");
  EXPECT_EQ(load(store, "Trader"), record("Trader", "pw"));
  EXPECT_EQ(load(store, "trader"), json(nullptr));
  EXPECT_EQ(load(store, " Trader\n"), record("Trader", "pw"));
}

TEST(LoadCredentials, LoginEntryHoldingAnotherLoginFallsBackToTheLastEntry) {
  MemoryCredentialStore store;
  store.put("com.platform.terminal", "broker.test#12345", R"({"login":"99999","password":"x"})");
  store.put("com.platform.terminal", "broker.test", R"(["12345","from last"])");
  EXPECT_EQ(load(store, "12345"), record("12345", "from last"));
}

TEST(LoadCredentials, UnreadableRecordIsNothingAndTheNextSaveOverwritesIt) {
  MemoryCredentialStore store;
  store.put("com.platform.terminal", "broker.test", "not json at all");
  EXPECT_EQ(load(store, std::nullopt), json(nullptr));
  save(store, "trader", "pw");
  EXPECT_EQ(load(store, std::nullopt), record("trader", "pw"));
}

TEST(LoadCredentials, EarlierLastEntryIsMovedOver) {
  MemoryCredentialStore store;
  store.put("Lumetra", "broker.test", R"([ "12345", "old" ])");
  EXPECT_EQ(load(store, std::nullopt), record("12345", "old"));
  EXPECT_EQ(store.targets(), std::vector<std::string>{last_target});
  EXPECT_EQ(store.entries.at(last_target).secret, R"({"login":"12345","password":"old"})");
  EXPECT_EQ(store.entries.at(last_target).user, "broker.test");
}

TEST(LoadCredentials, EarlierLoginEntryIsMovedOver) {
  MemoryCredentialStore store;
  store.put("Lumetra", "broker.test#12345", R"({"login":"12345","password":"old"})");
  EXPECT_EQ(load(store, " 12345"), record("12345", "old"));
  EXPECT_EQ(store.targets(), std::vector<std::string>{login_target("12345")});
}

TEST(LoadCredentials, FailedMoveStillAnswersAndKeepsTheEarlierEntry) {
  MemoryCredentialStore store;
  store.put("Lumetra", "broker.test", R"({"login":"12345","password":"old"})");
  store.write_failures[last_target] = "Platform secure storage failure: disk full";
  LogCapture log;
  EXPECT_EQ(load(store, std::nullopt), record("12345", "old"));
  EXPECT_EQ(store.targets(), std::vector<std::string>{earlier_last_target});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"could not move a saved password: "
                                                  "Platform secure storage failure: disk full"});
}

TEST(LoadCredentials, EarlierEntryFailuresCountAsNothingSaved) {
  MemoryCredentialStore store;
  store.put("Lumetra", "broker.test", R"({"login":"12345","password":"old"})");
  store.read_failures[earlier_last_target] = "Platform secure storage failure: broken";
  EXPECT_EQ(load(store, std::nullopt), json(nullptr));
  store.read_failures.clear();
  store.put("Lumetra", "broker.test", "garbage");
  EXPECT_EQ(load(store, std::nullopt), json(nullptr));
  EXPECT_TRUE(store.entries.count(earlier_last_target));  // nothing to move, nothing removed
}

TEST(LoadCredentials, StoreFailuresOfCurrentEntriesFailTheCommand) {
  MemoryCredentialStore store;
  save(store, "12345", "pw");
  const std::string text = "Couldn't access platform secure storage: locked";
  store.read_failures[last_target] = text;
  EXPECT_EQ(settled(load_credentials(store, server, std::nullopt)).error(), text);
  EXPECT_EQ(settled(load_credentials(store, server, "12345")).error(), text);
  store.read_failures = {{login_target("12345"), text}};
  EXPECT_EQ(settled(load_credentials(store, server, "12345")).error(), text);
  EXPECT_EQ(load(store, "trader"), json(nullptr));  // an invalid login reads no login entry
}

TEST(SaveCredentials, DeletesEarlierEntries) {
  MemoryCredentialStore store;
  store.put("Lumetra", "broker.test", R"({"login":"1","password":"old"})");
  store.put("Lumetra", "broker.test#12345", R"({"login":"12345","password":"old"})");
  store.put("Lumetra", "broker.test#67890", R"({"login":"67890","password":"old"})");
  save(store, "12345", "new");
  EXPECT_EQ(store.targets(),
            (std::vector<std::string>{"broker.test#12345.com.platform.terminal",
                                      earlier_login_target("67890"), last_target}));
}

TEST(SaveCredentials, FailuresStopAtTheFailingWrite) {
  const std::string text = "Platform secure storage failure: no space";
  {
    MemoryCredentialStore store;
    store.write_failures[login_target("12345")] = text;
    EXPECT_EQ(settled(save_credentials(store, server, "12345", "pw")).error(), text);
    EXPECT_TRUE(store.entries.empty());
    EXPECT_EQ(store.writes, 1);
  }
  {
    MemoryCredentialStore store;
    store.write_failures[last_target] = text;
    EXPECT_EQ(settled(save_credentials(store, server, "12345", "pw")).error(), text);
    EXPECT_EQ(store.targets(), std::vector<std::string>{login_target("12345")});
  }
  {
    MemoryCredentialStore store;
    store.remove_failures["*"] = text;  // deleting earlier entries is best effort
    save(store, "12345", "pw");
    EXPECT_EQ(store.entries.size(), 2u);
  }
}

TEST(SaveCredentials, LengthLimitIsTestedBeforeTheStoreIsCalled) {
  // 26 characters of JSON around login and password leave 1254 UTF-16 code units for both.
  const struct {
    std::string login;
    std::string password;
    bool fits;
  } cases[] = {
      {"12345", std::string(1249, 'p'), true},
      {"12345", std::string(1250, 'p'), false},
      {"12345", std::string(624, '"') + "p", true},  // each quote is escaped to two units
      {"12345", std::string(625, '"'), false},
      {"trader", std::string(1248, 'p'), true},
      {"trader", std::string(1249, 'p'), false},
      {"12345", std::string(208, '\x01') + "p", true},  // \u0001 takes six units
      {"12345", std::string(209, '\x01'), false},
      {"12345", repeat(emoji, 624) + "p", true},  // two units each
      {"12345", repeat(emoji, 625), false},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    const auto saved = settled(save_credentials(store, server, c.login, c.password));
    if (c.fits) {
      EXPECT_TRUE(saved.ok()) << saved.error();
      EXPECT_EQ(load(store, c.login), record(c.login, c.password));
    } else {
      EXPECT_EQ(saved.error(),
                "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 "
                "chars");
      EXPECT_EQ(store.writes, 0);
      EXPECT_TRUE(store.entries.empty());
    }
  }
}

TEST(ForgetCredentials, LoginEntryAndMatchingLastEntry) {
  MemoryCredentialStore store;
  save(store, "12345", "a");
  save(store, "67890", "b");
  ASSERT_TRUE(settled(forget_credentials(store, server, "12345")).ok());
  EXPECT_EQ(store.targets(), (std::vector<std::string>{login_target("67890"), last_target}));
  ASSERT_TRUE(settled(forget_credentials(store, server, " 67890 ")).ok());
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(load(store, std::nullopt), json(nullptr));
}

TEST(ForgetCredentials, WithoutLoginRemovesTheLastEntryAndItsEarlierEntry) {
  MemoryCredentialStore store;
  save(store, "12345", "a");
  store.put("Lumetra", "broker.test", R"({"login":"1","password":"old"})");
  ASSERT_TRUE(settled(forget_credentials(store, server, std::nullopt)).ok());
  EXPECT_EQ(store.targets(), std::vector<std::string>{login_target("12345")});
}

TEST(ForgetCredentials, NothingSavedIsNotAFailure) {
  MemoryCredentialStore store;
  EXPECT_TRUE(settled(forget_credentials(store, server, std::nullopt)).ok());
  EXPECT_TRUE(settled(forget_credentials(store, server, "12345")).ok());
  EXPECT_TRUE(settled(forget_credentials(store, server, "trader")).ok());
}

TEST(ForgetCredentials, InvalidLoginForgetsTheLastEntryOnlyWhenItMatches) {
  MemoryCredentialStore store;
  save(store, "trader", "pw");
  ASSERT_TRUE(settled(forget_credentials(store, server, "other")).ok());
  EXPECT_EQ(store.targets(), std::vector<std::string>{last_target});
  ASSERT_TRUE(settled(forget_credentials(store, server, "trader")).ok());
  EXPECT_TRUE(store.entries.empty());
}

TEST(ForgetCredentials, RemovesEarlierLoginEntryAndMovedLastEntry) {
  MemoryCredentialStore store;
  store.put("Lumetra", "broker.test#12345", R"({"login":"12345","password":"old"})");
  store.put("Lumetra", "broker.test", R"({"login":"12345","password":"old"})");
  ASSERT_TRUE(settled(forget_credentials(store, server, "12345")).ok());
  EXPECT_TRUE(store.entries.empty());
}

TEST(ForgetCredentials, StoreFailures) {
  const std::string text = "Platform secure storage failure: denied";
  {
    MemoryCredentialStore store;
    save(store, "12345", "pw");
    store.remove_failures[last_target] = text;
    EXPECT_EQ(settled(forget_credentials(store, server, std::nullopt)).error(), text);
    EXPECT_EQ(settled(forget_credentials(store, server, "12345")).error(), text);
    EXPECT_EQ(store.targets(), std::vector<std::string>{last_target});
  }
  {
    MemoryCredentialStore store;
    save(store, "12345", "pw");
    store.remove_failures[login_target("12345")] = text;
    EXPECT_EQ(settled(forget_credentials(store, server, "12345")).error(), text);
    EXPECT_EQ(store.entries.size(), 2u);
  }
  {
    MemoryCredentialStore store;
    save(store, "12345", "pw");
    store.read_failures[last_target] = text;
    EXPECT_EQ(settled(forget_credentials(store, server, "12345")).error(), text);
    EXPECT_EQ(store.targets(), std::vector<std::string>{last_target});
  }
  {
    MemoryCredentialStore store;
    save(store, "12345", "pw");
    store.remove_failures[earlier_last_target] = text;
    store.remove_failures[earlier_login_target("12345")] = text;
    EXPECT_TRUE(settled(forget_credentials(store, server, "12345")).ok());
    EXPECT_TRUE(store.entries.empty());
  }
}

TEST(Credentials, ServerKeyNamesEveryEntry) {
  MemoryCredentialStore store;
  const Url other_port = https_server("broker.test", 8443);
  ASSERT_TRUE(settled(save_credentials(store, other_port, "12345", "pw")).ok());
  EXPECT_EQ(store.targets(),
            (std::vector<std::string>{"broker.test:8443#12345.com.platform.terminal",
                                      "broker.test:8443.com.platform.terminal"}));
  // Entries of another server are not looked at.
  EXPECT_EQ(load(store, std::nullopt), json(nullptr));
}

TEST(Credentials, ServerWithoutHostFailsEveryCommand) {
  MemoryCredentialStore store;
  Url hostless;
  hostless.scheme = "data";
  hostless.opaque_path = true;
  hostless.path = {"text/plain,x"};
  const std::string text = "the server has no host";
  EXPECT_EQ(settled(load_credentials(store, hostless, std::nullopt)).error(), text);
  EXPECT_EQ(settled(save_credentials(store, hostless, "12345", "pw")).error(), text);
  EXPECT_EQ(settled(forget_credentials(store, hostless, "12345")).error(), text);
  EXPECT_EQ(store.reads + store.writes + store.removes, 0);
}

TEST(Credentials, HostTooLongForTheStoreFailsBeforeTheStoreIsCalled) {
  MemoryCredentialStore store;
  const Url long_host = https_server(std::string(514, 'h'));
  const std::string text = "Attribute 'user' is longer than platform limit of 513 chars";
  EXPECT_EQ(settled(load_credentials(store, long_host, std::nullopt)).error(), text);
  EXPECT_EQ(settled(save_credentials(store, long_host, "trader", "pw")).error(), text);
  EXPECT_EQ(settled(forget_credentials(store, long_host, std::nullopt)).error(), text);
  // The login entry's user is longer than the last entry's: it fails first on a valid login.
  const Url edge_host = https_server(std::string(510, 'h'));
  EXPECT_EQ(settled(save_credentials(store, edge_host, "12345", "pw")).error(), text);
  EXPECT_EQ(store.reads + store.writes + store.removes, 0);
}

// A store that answers later (as the system's does behind an unlock prompt): each command waits
// for every answer it needs, one step at a time, and ends with the same answer it gives when the
// store answers at once, moving an earlier entry over on the way.
TEST(Credentials, CommandsWaitForAStoreThatAnswersLater) {
  MemoryCredentialStore store;
  store.put("Lumetra", "broker.test", R"(["12345","old"])");
  store.defer = true;
  std::optional<Result<json>> loaded;
  start<Result<json>>(
      load_credentials(store, server, std::nullopt),
      [&](Result<json> result) { loaded.emplace(std::move(result)); },
      [](std::exception_ptr) -> Result<json> { return fail("threw"); });
  // Read the last entry, read the earlier one, write the move, remove the earlier entry.
  const int expected_steps = 4;
  int steps = 0;
  while (!loaded) {
    EXPECT_EQ(store.deferred.size(), 1u) << "one step at a time";
    ASSERT_TRUE(store.answer_next()) << "the command waits for an answer nobody owes";
    ++steps;
  }
  EXPECT_EQ(steps, expected_steps);
  ASSERT_TRUE(loaded->ok()) << loaded->error();
  EXPECT_EQ(loaded->value(), record("12345", "old"));
  EXPECT_EQ(store.targets(), std::vector<std::string>{last_target});
}

TEST(SerialQueue, RunsJobsOneAtATimeInTheOrderTheyCame) {
  SerialQueue queue;
  std::vector<std::string> events;
  std::vector<std::function<void()>> to_finish;
  to_finish.reserve(8);  // finishing one job adds the next one's here while it is being called
  for (const char* name : {"a", "b", "c"}) {
    queue.run([&, name = std::string(name)](std::function<void()> finished) {
      events.push_back("begin " + name);
      to_finish.push_back(std::move(finished));
    });
  }
  // A job that finishes at once lets the next one begin at once.
  queue.run([&](std::function<void()> finished) {
    events.push_back("begin d");
    finished();
    finished();  // only the first counts
  });
  queue.run([&](std::function<void()> finished) {
    events.push_back("begin e");
    to_finish.push_back(std::move(finished));
  });
  EXPECT_EQ(events, std::vector<std::string>{"begin a"});
  to_finish[0]();
  EXPECT_EQ(events, (std::vector<std::string>{"begin a", "begin b"}));
  to_finish[1]();
  to_finish[1]();  // a second call changes nothing
  EXPECT_EQ(events, (std::vector<std::string>{"begin a", "begin b", "begin c"}));
  to_finish[2]();
  EXPECT_EQ(events,
            (std::vector<std::string>{"begin a", "begin b", "begin c", "begin d", "begin e"}));
}

}  // namespace
}  // namespace kl
