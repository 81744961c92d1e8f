// The Credential Manager backend against the real store of the Wine prefix: what the shell writes
// is read back by a separate program calling CredReadW with the target names.
#include <windows.h>
// After windows.h:
#include <wincred.h>

#include <map>

#include "core/settled.h"
#include "platform/answered_at_once.h"
#include "platform/windows/backends.h"
#include "process_support.h"
#include "services/credentials.h"

namespace kl {
namespace {

using test_support::beside_this_program;
using test_support::quote;
using test_support::run_program;
using test_support::settled;
using test_support::TempFolder;

// One store operation's answer, given before the call returns.
template <class T, class Call>
Result<T> answer(Call call) {
  return test_support::answered_at_once<T>(std::move(call));
}

// Parses an address the test relies on; a parse failure is reported with the address text.
Url server(const std::string& address) {
  auto parsed = parse_url(address);
  EXPECT_TRUE(parsed.ok()) << address;
  return *parsed;
}

// What the separate reader program printed for one target: its exit status, and each "key=value"
// line of its output. After an entry is forgotten the tests below expect status 2.
struct ReadBack {
  DWORD status = 0;
  std::map<std::string, std::string> fields;
};

// The credential as the separate reader sees it.
ReadBack read_back(const std::string& target) {
  TempFolder folder;
  const auto ran = run_program(quote(beside_this_program(L"read_credential.exe").wstring()) + L" " +
                                   quote(windows::widen(target)),
                               folder.path());
  EXPECT_TRUE(ran.finished);
  ReadBack back{ran.status, {}};
  // Splits the output at newlines. A last line without a newline is still read, lines without '='
  // are skipped, and only the first '=' divides key from value, so "user=a=b" gives user "a=b".
  std::size_t start = 0;
  while (start < ran.output.size()) {
    const std::size_t end = ran.output.find('\n', start);
    const std::string line = ran.output.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) back.fields[line.substr(0, equals)] = line.substr(equals + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return back;
}

// TearDown deletes every target these tests may write so that nothing stays in the prefix's store
// between tests or after a failed one. Results are ignored, so absent targets do no harm.
class CredentialManager : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* target :
         {"broker.test:8443#12345.com.platform.terminal", "broker.test:8443.com.platform.terminal",
          "broker.test:8443.Lumetra", "kl-test-odd", "kl-test-surrogate"}) {
      CredDeleteW(windows::widen(target).c_str(), CRED_TYPE_GENERIC, 0);
    }
  }
  std::unique_ptr<CredentialStore> store = windows::make_credential_store("Kestia Lumetra");
  // The port is part of each target name below, as in "broker.test:8443".
  const Url broker = server("https://broker.test:8443/terminal/");
};

TEST_F(CredentialManager, SavedEntriesAreReadBackByTheSystemAndForgotten) {
  // The spaces around the login are not part of the target names, which use "12345".
  const std::string login = " 12345 ";
  // Two-byte and four-byte UTF-8 characters and quotes, to check that the password comes back
  // through UTF-16 unchanged.
  const std::string password = "p\xC3\xA4ss \"w\xF0\x9F\x94\x91rd\"";
  ASSERT_TRUE(settled(save_credentials(*store, broker, login, password)).ok());

  const std::string stored = stored_form(Saved{login, password});
  const std::size_t units = utf16_length(stored);
  // One save writes two entries: one named for the server and login, and one for the server alone.
  for (const auto& [target, user] : std::map<std::string, std::string>{
           {"broker.test:8443#12345.com.platform.terminal", "broker.test:8443#12345"},
           {"broker.test:8443.com.platform.terminal", "broker.test:8443"}}) {
    SCOPED_TRACE(target);
    const ReadBack back = read_back(target);
    ASSERT_EQ(back.status, 0u);
    EXPECT_EQ(back.fields.at("type"), "1");
    EXPECT_EQ(back.fields.at("flags"), "0");
    EXPECT_EQ(back.fields.at("persist"), "3");
    EXPECT_EQ(back.fields.at("target"), target);
    EXPECT_EQ(back.fields.at("user"), user);
    EXPECT_EQ(back.fields.at("alias"), "(none)");
    EXPECT_EQ(back.fields.at("attributes"), "0");
    // The blob holds the stored form as UTF-16, two bytes for each code unit.
    EXPECT_EQ(back.fields.at("blob_size"), std::to_string(2 * units));
    EXPECT_EQ(back.fields.at("blob"), stored);
  }

  const auto loaded = settled(load_credentials(*store, broker, std::string("12345")));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->dump(), stored);

  ASSERT_TRUE(settled(forget_credentials(*store, broker, std::string("12345"))).ok());
  EXPECT_EQ(read_back("broker.test:8443#12345.com.platform.terminal").status, 2u);
  EXPECT_EQ(read_back("broker.test:8443.com.platform.terminal").status, 2u);
  // Nothing left is nothing to forget, and nothing to read.
  EXPECT_EQ(answer<Removed>([&](auto done) {
              store->remove("broker.test:8443.com.platform.terminal", done);
            }).value(),
            Removed::no_such_entry);
  const auto missing = answer<std::optional<std::string>>(
      [&](auto done) { store->read("broker.test:8443.com.platform.terminal", done); });
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
}

// An entry under the earlier target and service "Lumetra" is found by a load without a login. It
// is returned as it was, written under the current target, and removed under the earlier one.
TEST_F(CredentialManager, AnEarlierEntryIsMovedOverAndDeleted) {
  const std::string earlier = stored_form(Saved{"777", "old"});
  ASSERT_TRUE(
      answer<void>([&](auto done) {
        store->write({"broker.test:8443.Lumetra", "Lumetra", "broker.test:8443"}, earlier, done);
      }).ok());
  const auto loaded = settled(load_credentials(*store, broker, std::nullopt));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->dump(), earlier);
  EXPECT_EQ(read_back("broker.test:8443.Lumetra").status, 2u);
  EXPECT_EQ(read_back("broker.test:8443.com.platform.terminal").fields["blob"], earlier);
}

// A blob written by another program that is not UTF-16 text.
void write_raw(const wchar_t* target, const std::vector<BYTE>& blob) {
  // Generic credential with no user name; the blob size is in bytes and may be odd, which no
  // UTF-16 text can be.
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(target);
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = const_cast<BYTE*>(blob.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
}

TEST_F(CredentialManager, BlobsThatAreNotUtf16AreRefused) {
  write_raw(L"kl-test-odd", {'{', 0, '}'});
  write_raw(L"kl-test-surrogate", {0x3D, 0xD8, '}', 0});  // a high surrogate alone
  for (const char* target : {"kl-test-odd", "kl-test-surrogate"}) {
    const auto read =
        answer<std::optional<std::string>>([&](auto done) { store->read(target, done); });
    ASSERT_FALSE(read.ok()) << target;
    // Both malformed blobs get the same text from the store's read.
    EXPECT_EQ(read.error(), "Data is not UTF-8 encoded");
  }
}

// Each limit is checked before any credential call. Past the limit (32768 target chars, 514 user
// chars, 2562 password bytes) the write is refused with the message below, and the stored entry
// stays as it was.
TEST_F(CredentialManager, LimitsAreTestedBeforeTheStoreIsCalled) {
  const std::string ok_target = "kl-test-odd";
  const struct {
    CredentialEntry entry;
    std::string secret;
    std::string text;
  } cases[] = {
      {{"", "s", "u"}, "x", "Attribute target is invalid: cannot be empty"},
      {{std::string(32768, 't'), "s", "u"},
       "x",
       "Attribute 'target' is longer than platform limit of 32767 chars"},
      {{ok_target, "s", std::string(514, 'u')},
       "x",
       "Attribute 'user' is longer than platform limit of 513 chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto written = answer<void>([&](auto done) { store->write(c.entry, c.secret, done); });
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.text);
  }
  std::string longest;
  // Each four-byte UTF-8 character is two UTF-16 units: 640 × 2 = 1280 units, 2560 bytes, exactly
  // at the limit. One more "x" adds a unit, 2562 bytes, and is refused.
  for (int i = 0; i < 640; ++i) longest += "\xF0\x9F\x94\x91";  // 1280 UTF-16 code units
  ASSERT_TRUE(answer<void>([&](auto done) {
                store->write({ok_target, "s", "u"}, longest, done);
              }).ok());
  EXPECT_EQ(read_back(ok_target).fields["blob_size"], "2560");
  const auto too_long = answer<void>([&](auto done) {
    store->write({ok_target, "s", "u"}, longest + "x", done);
  });
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // The refused write left the entry as it was.
  EXPECT_EQ(read_back(ok_target).fields["blob_size"], "2560");
  // Nothing was written under the refused names.
  CREDENTIALW* found = nullptr;
  // The over-long target was never written, so the system finds nothing under it.
  EXPECT_FALSE(CredReadW(std::wstring(32768, L't').c_str(), CRED_TYPE_GENERIC, 0, &found));
  if (found) CredFree(found);
}

}  // namespace
}  // namespace kl
