// Runs inside tests/support/with-session-bus.sh --keyring: a private session bus with
// gnome-keyring's Secret Service, its login keyring unlocked, and HOME and XDG folders of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "core/log.h"
#include "platform/linux/credential_store_secret.h"
#include "platform/linux/secret_store_support.h"
#include "services/credentials.h"

namespace kl {
namespace {

// The application id appears in the targets that commands build and in the schema name; the
// display name starts each item label.
const AppNames names{"com.platform.terminal", "Kestia Lumetra"};

using test::finished;
using test::read_entry;
using test::remove_entry;
using test::write_entry;

// Failures to reach storage are reported as this prefix followed by the reason, as the locked and
// no-keyring cases check.
const std::string access_prefix = "Couldn't access platform secure storage: ";

// One keyring item as libsecret reports it, read without going through the store under test, so
// the tests see what was really written.
struct StoredItem {
  std::map<std::string, std::string> attributes;
  std::string label;
  std::string secret;
  bool in_default_collection = false;
};

// Opens a Secret Service connection with a session; the caller owns the reference and must unref
// it, and on failure the expectation fails and null is returned.
SecretService* service() {
  GError* error = nullptr;
  SecretService* found = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_TRUE(found) << (error ? error->message : "");
  g_clear_error(&error);
  return found;
}

// Object path of the collection behind the default alias, or an empty string when there is none;
// this is how the no-keyring test confirms the deletion.
std::string default_collection_path() {
  SecretService* secrets = service();
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_clear_error(&error);
  std::string path = collection ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)) : "";
  if (collection) g_object_unref(collection);
  g_object_unref(secrets);
  return path;
}

// Every item of any schema with this target attribute, read with libsecret directly.
std::vector<StoredItem> items_with_target(const std::string& target) {
  SecretService* secrets = service();
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GError* error = nullptr;
  // No schema is passed, so items of any schema match on the target alone; SEARCH_ALL asks for
  // every match rather than only the first.
  GList* found = secret_service_search_sync(
      secrets, nullptr, query,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  EXPECT_EQ(error, nullptr) << error->message;
  g_clear_error(&error);
  // The trailing slash makes the prefix test below match only items inside that collection, not a
  // collection whose path merely starts with the same text.
  const std::string collection = default_collection_path() + "/";
  std::vector<StoredItem> items;
  for (GList* node = found; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    StoredItem stored;
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, attributes);
    while (g_hash_table_iter_next(&iter, &key, &value))
      stored.attributes[static_cast<char*>(key)] = static_cast<char*>(value);
    g_hash_table_unref(attributes);
    gchar* label = secret_item_get_label(item);
    stored.label = label ? label : "";
    g_free(label);
    // When no secret was loaded, stored.secret stays empty.
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* data = secret_value_get(secret, &length);
      stored.secret.assign(data, length);
      secret_value_unref(secret);
    }
    // rfind at position 0 is a prefix test: it is true only when the item's path begins with the
    // default collection's path.
    stored.in_default_collection =
        std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))).rfind(collection, 0) == 0;
    items.push_back(stored);
  }
  // Each listed item holds its own reference, which is released here together with the list.
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(query);
  g_object_unref(secrets);
  return items;
}

// Locks only the default collection and requires exactly one locked object, so later calls meet a
// locked keyring, not a missing one.
void lock_default_collection() {
  SecretService* secrets = service();
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(secrets, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(secrets);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(locked, 1);
}

// value() requires the URL to parse; the commands build targets starting with broker.test from it.
Url broker() {
  return parse_url("https://broker.test/").value();
}

TEST(SecretServiceStore, WritesReadsReplacesAndRemoves) {
  SecretServiceStore store(names);
  const CredentialEntry entry{"broker.test.com.platform.terminal", "com.platform.terminal",
                              "broker.test"};
  // Nothing is stored yet, and reading a missing entry succeeds with nullopt instead of failing.
  ASSERT_EQ(read_entry(store, entry.target).value(), std::nullopt);

  // Quotes and multibyte UTF-8 check that the secret comes back byte for byte.
  const std::string first = "{\"login\":\"12345\",\"password\":\"p\xC3\xA4ss \xF0\x9F\x94\x91\"}";
  ASSERT_TRUE(write_entry(store, entry, first).ok());
  EXPECT_EQ(read_entry(store, entry.target).value(), first);

  // Writing the same target again replaces the item, so the search below finds one item with the
  // new secret, not two.
  ASSERT_TRUE(write_entry(store, entry, "second").ok());
  EXPECT_EQ(read_entry(store, entry.target).value(), "second");
  const auto items = items_with_target(entry.target);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].in_default_collection);
  EXPECT_EQ(items[0].secret, "second");
  // The label is the display name, then " sign-in for ", then the user attribute.
  EXPECT_EQ(items[0].label, "Kestia Lumetra sign-in for broker.test");
  EXPECT_EQ(items[0].attributes.at("target"), entry.target);
  EXPECT_EQ(items[0].attributes.at("service"), entry.service);
  EXPECT_EQ(items[0].attributes.at("user"), entry.user);

  // A second removal reports no_such_entry instead of an error.
  EXPECT_EQ(remove_entry(store, entry.target).value(), Removed::done);
  EXPECT_EQ(read_entry(store, entry.target).value(), std::nullopt);
  EXPECT_EQ(remove_entry(store, entry.target).value(), Removed::no_such_entry);
  EXPECT_TRUE(items_with_target(entry.target).empty());
}

TEST(SecretServiceStore, EntriesAreFoundByTargetAlone) {
  SecretServiceStore store(names);
  // Both writes share target "a.b.c", so the second replaces the first and brings its own service,
  // user and label; "a.b.d" stays a separate item.
  ASSERT_TRUE(write_entry(store, {"a.b.c", "c", "a.b"}, "one").ok());
  ASSERT_TRUE(write_entry(store, {"a.b.c", "b.c", "a"}, "two").ok());
  ASSERT_TRUE(write_entry(store, {"a.b.d", "d", "a.b"}, "other").ok());
  const auto items = items_with_target("a.b.c");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attributes.at("service"), "b.c");
  EXPECT_EQ(items[0].attributes.at("user"), "a");
  EXPECT_EQ(items[0].label, "Kestia Lumetra sign-in for a");
  EXPECT_EQ(read_entry(store, "a.b.c").value(), "two");
  EXPECT_EQ(read_entry(store, "a.b.d").value(), "other");
  // Lookup uses the whole target: "a.b", a prefix of both, finds nothing.
  EXPECT_EQ(read_entry(store, "a.b").value(), std::nullopt);
}

// An entry with the same target written under another schema (another build, a migration, an
// administrator's script) is read, replaced in place (no duplicate beside it) and removed.
TEST(SecretServiceStore, EntryOfAnotherSchemaIsFoundByItsTargetAlone) {
  // A schema under another name that shares only the "target" attribute with the store's items.
  const SecretSchema* other = secret_schema_new("org.example.Other", SECRET_SCHEMA_NONE, "target",
                                                SECRET_SCHEMA_ATTRIBUTE_STRING, "note",
                                                SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  // Writes through libsecret directly into the default collection, then checks that exactly one
  // item has the target and that it carries the foreign schema name.
  const auto seed = [&](const std::string& target, const char* secret) {
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(other, SECRET_COLLECTION_DEFAULT, "seeded", secret,
                                           nullptr, &error, "target", target.c_str(), "note",
                                           "written elsewhere", nullptr))
        << error->message;
    const auto seeded = items_with_target(target);
    ASSERT_EQ(seeded.size(), 1u);
    ASSERT_EQ(seeded[0].attributes.at("xdg:schema"), "org.example.Other");
  };
  const CredentialEntry entry{"broker.test.com.platform.terminal", "com.platform.terminal",
                              "broker.test"};
  seed(entry.target, R"({"login":"12345","password":"elsewhere"})");

  SecretServiceStore store(names);
  EXPECT_EQ(read_entry(store, entry.target).value(), R"({"login":"12345","password":"elsewhere"})");
  // The command reads the same foreign item and parses its JSON secret into the login and password
  // object.
  EXPECT_EQ(*finished(load_credentials(store, broker(), std::nullopt)),
            (nlohmann::json{{"login", "12345"}, {"password", "elsewhere"}}));

  // The write takes over that item: one item remains, now with the store's schema, its service and
  // user attributes and its label.
  ASSERT_TRUE(write_entry(store, entry, "mine").ok());
  const auto items = items_with_target(entry.target);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "mine");
  EXPECT_EQ(items[0].attributes.at("xdg:schema"), "com.platform.terminal.Credential");
  EXPECT_EQ(items[0].attributes.at("service"), entry.service);
  EXPECT_EQ(items[0].attributes.at("user"), entry.user);
  EXPECT_EQ(items[0].label, "Kestia Lumetra sign-in for broker.test");

  EXPECT_EQ(remove_entry(store, entry.target).value(), Removed::done);
  EXPECT_TRUE(items_with_target(entry.target).empty());

  // Forgetting finds it too.
  seed(entry.target, "anything");
  // forget_credentials without a login also reaches the foreign item by its target.
  ASSERT_TRUE(finished(forget_credentials(store, broker(), std::nullopt)).ok());
  EXPECT_TRUE(items_with_target(entry.target).empty());
}

TEST(SecretServiceStore, SecretThatIsNotUtf8FailsToRead) {
  SecretServiceStore store(names);
  ASSERT_TRUE(write_entry(store, {"t.s", "s", "t"}, "text").ok());
  SecretService* secrets = service();
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("target"), const_cast<char*>("t.s"));
  GError* error = nullptr;
  GList* found =
      secret_service_search_sync(secrets, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  ASSERT_TRUE(found) << (error ? error->message : "not found");
  // Three bytes that are not valid UTF-8, set on the item directly so the store meets them on its
  // next read.
  SecretValue* broken = secret_value_new("\xFF\xFE\x00", 3, "text/plain");
  ASSERT_TRUE(
      secret_item_set_secret_sync(static_cast<SecretItem*>(found->data), broken, nullptr, &error));
  secret_value_unref(broken);
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(query);
  g_object_unref(secrets);

  // The read fails with this message rather than returning the bytes.
  EXPECT_EQ(read_entry(store, "t.s").error(), "Data is not UTF-8 encoded");
}

TEST(SecretServiceStore, LockedCollectionIsReportedNotReadAsEmpty) {
  SecretServiceStore store(names);
  const CredentialEntry entry{"broker.test.com.platform.terminal", "com.platform.terminal",
                              "broker.test"};
  ASSERT_TRUE(write_entry(store, entry, R"({"login":"12345","password":"pw"})").ok());
  // The entry exists before locking, so each failure below comes from the lock, not from absence.
  lock_default_collection();

  const std::string locked = access_prefix + "the default keyring is locked";
  EXPECT_EQ(read_entry(store, entry.target).error(), locked);
  // A target that was never written also reports the lock instead of nullopt, so a locked keyring
  // is not mistaken for an empty one.
  EXPECT_EQ(read_entry(store, "missing.target").error(), locked);
  EXPECT_EQ(write_entry(store, entry, "new").error(), locked);
  EXPECT_EQ(remove_entry(store, entry.target).error(), locked);

  // Each command, with or without a login, passes the same error through.
  EXPECT_EQ(finished(load_credentials(store, broker(), std::nullopt)).error(), locked);
  EXPECT_EQ(finished(load_credentials(store, broker(), "12345")).error(), locked);
  EXPECT_EQ(finished(save_credentials(store, broker(), "12345", "pw")).error(), locked);
  EXPECT_EQ(finished(forget_credentials(store, broker(), std::nullopt)).error(), locked);
  EXPECT_EQ(finished(forget_credentials(store, broker(), "12345")).error(), locked);
}

TEST(SecretServiceStore, WithoutADefaultKeyringNothingIsFoundAndNothingCanBeWritten) {
  SecretServiceStore store(names);
  ASSERT_TRUE(write_entry(store, {"t.s", "s", "t"}, "text").ok());
  SecretService* secrets = service();
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection);
  // Deletes the whole default collection, including the item written above;
  // default_collection_path then confirms that no alias is left.
  ASSERT_TRUE(secret_collection_delete_sync(collection, nullptr, &error)) << error->message;
  g_object_unref(collection);
  g_object_unref(secrets);
  ASSERT_EQ(default_collection_path(), "");

  // With no default keyring, reads and removals behave as on an empty store instead of failing.
  EXPECT_EQ(read_entry(store, "t.s").value(), std::nullopt);
  EXPECT_EQ(remove_entry(store, "t.s").value(), Removed::no_such_entry);
  // Making a new default keyring needs a prompt, and this session has no prompter.
  const auto written = write_entry(store, {"t.s", "s", "t"}, "text");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind(access_prefix, 0), 0u) << written.error();
  // The load command likewise yields JSON null, meaning no saved credentials.
  EXPECT_EQ(finished(load_credentials(store, broker(), std::nullopt)).value(), nullptr);
}

TEST(SecretServiceStore, CommandsKeepTheirEntriesInTheKeyring) {
  SecretServiceStore store(names);
  const Url server = broker();
  // The login " 12345 " is kept as given inside the secret, but its target and user attribute use
  // it without the spaces, as the search below shows.
  ASSERT_TRUE(finished(save_credentials(store, server, " 12345 ", "first")).ok());
  ASSERT_TRUE(finished(save_credentials(store, server, "67890", "second")).ok());
  const auto by_login = items_with_target("broker.test#12345.com.platform.terminal");
  ASSERT_EQ(by_login.size(), 1u);
  EXPECT_EQ(by_login[0].secret, R"({"login":" 12345 ","password":"first"})");
  EXPECT_EQ(by_login[0].attributes.at("user"), "broker.test#12345");

  // Loading without a login gives the latest save, "67890"; loading with "12345" finds the entry
  // that was saved with spaces.
  EXPECT_EQ(*finished(load_credentials(store, server, std::nullopt)),
            (nlohmann::json{{"login", "67890"}, {"password", "second"}}));
  EXPECT_EQ(*finished(load_credentials(store, server, "12345")),
            (nlohmann::json{{"login", " 12345 "}, {"password", "first"}}));

  // Forgetting the latest login deletes its item and also empties the no-login lookup, while the
  // other login's item stays.
  ASSERT_TRUE(finished(forget_credentials(store, server, "67890")).ok());
  EXPECT_EQ(*finished(load_credentials(store, server, std::nullopt)), nullptr);
  EXPECT_TRUE(items_with_target("broker.test#67890.com.platform.terminal").empty());
  EXPECT_EQ(items_with_target("broker.test#12345.com.platform.terminal").size(), 1u);
}

TEST(SecretServiceStore, EarlierEntryIsMovedOverInTheKeyring) {
  SecretServiceStore store(names);
  // An entry under an older target, with an older service name, whose secret is a JSON array of
  // login and password.
  ASSERT_TRUE(
      write_entry(store, {"broker.test.Lumetra", "Lumetra", "broker.test"}, R"(["12345","old"])")
          .ok());
  // Loading reads it, turns the array into the login and password object and moves it to the
  // current target; the two searches check that the old item is gone and the new one holds the
  // converted secret.
  EXPECT_EQ(*finished(load_credentials(store, broker(), std::nullopt)),
            (nlohmann::json{{"login", "12345"}, {"password", "old"}}));
  EXPECT_TRUE(items_with_target("broker.test.Lumetra").empty());
  const auto moved = items_with_target("broker.test.com.platform.terminal");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].secret, R"({"login":"12345","password":"old"})");
}

// Standard output and standard error of this process, both redirected to one file while it
// lives (GLib writes its debug messages to standard output).
class OutputToFile {
 public:
  // Flushes first so text already buffered goes to the old outputs, keeps duplicates of both
  // descriptors for restoring, then points both at one file. O_APPEND keeps writes through the two
  // descriptors from overwriting each other, and fd can be closed once both duplicates hold the
  // file.
  explicit OutputToFile(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    const int fd = open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // Flushes again so everything written while redirected lands in the file, restores the saved
  // descriptors, then reads the whole file back.
  std::string finish() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path file_;
  // Stay -1 until the constructor stores the duplicates.
  int saved_out_ = -1;
  int saved_err_ = -1;
};

TEST(SecretServiceStore, PasswordReachesNeitherOutputNorPlainFiles) {
  // As talkative as GLib and libsecret get.
  setenv("G_MESSAGES_DEBUG", "all", 1);
  // A distinctive password; finding it anywhere outside the keyring means it leaked.
  const std::string canary = "canary-Zq7rW2xK9vT4";
  const auto home = std::filesystem::path(std::getenv("HOME"));
  // The capture file sits beside HOME rather than in it, so it is not among HOME's files scanned
  // below.
  OutputToFile captured(home / ".." / "output.txt");
  // The two markers prove that both the shell's log and GLib debug output reach the file, so the
  // canary's absence below is meaningful.
  log_line("capture marker");
  g_debug("debug marker");
  {
    SecretServiceStore store(names);
    const Url server = broker();
    // The first entry uses the older target, so the move to the current target also runs with the
    // canary.
    ASSERT_TRUE(write_entry(store, {"broker.test#55555.Lumetra", "Lumetra", "broker.test#55555"},
                            R"({"login":"55555","password":")" + canary + "\"}")
                    .ok());
    EXPECT_EQ(finished(load_credentials(store, server, "55555"))->at("password"), canary);
    ASSERT_TRUE(finished(save_credentials(store, server, "12345", canary)).ok());
    EXPECT_EQ(finished(load_credentials(store, server, std::nullopt))->at("password"), canary);
    EXPECT_EQ(finished(load_credentials(store, server, "12345"))->at("password"), canary);
    ASSERT_TRUE(finished(forget_credentials(store, server, "12345")).ok());
  }
  const std::string text = captured.finish();
  EXPECT_NE(text.find("capture marker"), std::string::npos) << "standard error was not captured";
  EXPECT_NE(text.find("debug marker"), std::string::npos) << "debug messages were not captured";
  // Neither GLib, libsecret nor the shell's log may print the password.
  EXPECT_EQ(text.find(canary), std::string::npos) << text;

  // The keyring keeps its files under the private HOME and XDG folders; none holds the password
  // in plain text.
  int files = 0;
  // Every regular file under the private home and XDG folders is read whole and searched for the
  // canary.
  for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const char* folder = std::getenv(variable);
    ASSERT_TRUE(folder) << variable;
    for (const auto& file : std::filesystem::recursive_directory_iterator(folder)) {
      if (!file.is_regular_file()) continue;
      ++files;
      std::ifstream in(file.path(), std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
      EXPECT_EQ(content.find(canary), std::string::npos) << file.path();
    }
  }
  // At least one file must have been scanned; otherwise the search above would pass without
  // checking anything.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace kl
