/*
 * Stores, reads and removes one secret per target in the Secret Service's default collection
 * through libsecret. Each public operation starts a coroutine that opens and unlocks the
 * collection, searches it for items whose target attribute matches, then loads, rewrites or
 * deletes them. Every asynchronous libsecret call is awaited through GioCall. Searches leave the
 * schema name out so that items written under other schemas are found, while writes use this
 * program's own schema. Failures are sorted into unreachable-store and store errors, and
 * exceptions are turned into failures.
 */
#include "platform/linux/credential_store_secret.h"

#include <libsecret/secret.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/linux/glib_error.h"

namespace kl {
namespace {

// Ref<T> owns one GObject reference and drops it at scope end; found items and the keyring's
// objects are held this way.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// The schema "{identifier}.Credential", made once per identifier and kept for the process. Items
// are written with it; `matching` leaves its name out of searches, so that an item of the same
// target written under any other schema (another build, a migration, an administrator's script)
// is found too.
enum class SchemaUse { writing, matching };

// The map's slot starts null on the first lookup of a pair, which triggers creation; schemas are
// never freed, so returned pointers stay valid for the process, and the mutex serialises lookup
// and creation.
const SecretSchema* credential_schema(const std::string& identifier, SchemaUse use) {
  static std::mutex lock;
  static std::map<std::pair<std::string, SchemaUse>, SecretSchema*> made;
  std::lock_guard guard(lock);
  SecretSchema*& schema = made[{identifier, use}];
  if (!schema)
    schema = secret_schema_new(
        (identifier + ".Credential").c_str(),
        use == SchemaUse::matching ? SECRET_SCHEMA_DONT_MATCH_NAME : SECRET_SCHEMA_NONE, "target",
        SECRET_SCHEMA_ATTRIBUTE_STRING, "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "user",
        SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

// The prefix sets unreachable-store failures apart from the "Platform secure storage failure"
// ones.
Failure access_failure(const std::string& text) {
  return fail("Couldn't access platform secure storage: " + text);
}

// The service or the bus going away is a failure to reach the store; anything else the store
// answered is a failure of the store.
Failure store_failure(GError* error) {
  // Decided before the error is handed to take_error_text; a missing service or a locked keyring,
  // for example, yields "Couldn't access platform secure storage: ...".
  const bool unreachable =
      error && ((error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                                   error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                                   error->code == G_DBUS_ERROR_NO_SERVER ||
                                                   error->code == G_DBUS_ERROR_DISCONNECTED)) ||
                (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) ||
                (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED));
  const std::string text = glib::take_error_text(error, "unknown failure");
  if (unreachable) return access_failure(text);
  return fail("Platform secure storage failure: " + text);
}

// Awaits one of libsecret's asynchronous calls: `begin` starts it with the callback and data it
// is given. The call's result is what `co_await` gives; it lives as long as the awaiting
// expression, so the call is finished within that expression.
class GioCall {
 public:
  using Begin = std::function<void(GAsyncReadyCallback, gpointer)>;
  explicit GioCall(Begin begin) : begin_(std::move(begin)) {}
  GioCall(const GioCall&) = delete;
  GioCall& operator=(const GioCall&) = delete;
  ~GioCall() {
    if (result_) g_object_unref(result_);
  }
  // Never ready up front: the call is started only in await_suspend, once the awaiting handle is
  // known.
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) {
    awaiting_ = awaiting;
    begin_(&GioCall::on_ready, this);
    // GIO may invoke the callback before begin_ returns; then result_ is already set, and
    // returning false continues the coroutine directly instead of waiting for a resume() from
    // on_ready.
    if (result_) return false;  // finished at once
    suspended_ = true;
    return true;
  }
  GAsyncResult* await_resume() const noexcept { return result_; }

 private:
  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GioCall*>(data);
    // The result is only borrowed for the callback's duration, so a reference is taken here; the
    // destructor drops it.
    self->result_ = G_ASYNC_RESULT(g_object_ref(result));
    if (self->suspended_) self->awaiting_.resume();
  }

  Begin begin_;
  std::coroutine_handle<> awaiting_;
  GAsyncResult* result_ = nullptr;
  bool suspended_ = false;
};

// Holds the service alongside the collection so that both references are released together when
// the Keyring goes.
struct Keyring {
  Ref<SecretService> service;
  Ref<SecretCollection> collection;
};

// The default collection, unlocked. Without one, reading and deleting find nothing, and writing
// asks the service to create it.
enum class KeyringUse { reading, writing };

// An empty optional arises only when reading finds no default collection; writing creates one
// instead.
Async<Result<std::optional<Keyring>>> open_keyring(KeyringUse use) {
  GError* error = nullptr;
  Ref<SecretService> service(secret_service_get_finish(
      co_await GioCall([](GAsyncReadyCallback ready, gpointer data) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, ready, data);
      }),
      &error));
  // Any failure to get the service counts as unreachable, whatever the error.
  if (!service) co_return access_failure(glib::take_error_text(error, "unknown failure"));
  SecretService* secrets = service.get();

  Ref<SecretCollection> collection(secret_collection_for_alias_finish(
      co_await GioCall([secrets](GAsyncReadyCallback ready, gpointer data) {
        secret_collection_for_alias(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                    nullptr, ready, data);
      }),
      &error));
  // An error from the alias lookup is classified; no collection with no error means no default
  // alias is set.
  if (error) co_return store_failure(error);
  if (!collection) {
    if (use == KeyringUse::reading) co_return std::optional<Keyring>{};
    collection.reset(secret_collection_create_finish(
        co_await GioCall([secrets](GAsyncReadyCallback ready, gpointer data) {
          secret_collection_create(secrets, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                   SECRET_COLLECTION_CREATE_NONE, nullptr, ready, data);
        }),
        &error));
    // The service asks the user for the new keyring's password; a refused or impossible prompt
    // leaves the store out of reach like a keyring that stays locked.
    if (!collection) co_return access_failure(glib::take_error_text(error, "no default keyring"));
  }

  // Asked on every call rather than read from the cached "Locked" property, which can be stale
  // when another program has locked the collection meanwhile. Unlocking an unlocked collection
  // answers at once; a locked one may prompt the user, for as long as the user takes.
  GList* objects = g_list_append(nullptr, collection.get());
  GList* unlocked = nullptr;
  const gint count = secret_service_unlock_finish(
      secrets, co_await GioCall([secrets, objects](GAsyncReadyCallback ready, gpointer data) {
        secret_service_unlock(secrets, objects, nullptr, ready, data);
      }),
      &unlocked, &error);
  // The request list only borrows the collection, so it is freed without unreferencing; the
  // unlocked list holds references of its own and drops them.
  g_list_free(objects);
  g_list_free_full(unlocked, g_object_unref);
  if (error) co_return access_failure(glib::take_error_text(error, "unknown failure"));
  // A count under one means nothing came out unlocked, so the store stays out of reach.
  if (count < 1) co_return access_failure("the default keyring is locked");
  co_return std::optional<Keyring>{Keyring{std::move(service), std::move(collection)}};
}

Async<Result<std::vector<Ref<SecretItem>>>> find_items(SecretCollection* collection,
                                                       const SecretSchema* schema,
                                                       std::string target) {
  // The table has no free functions: it borrows the key literals and the buffer of `target`, a
  // by-value parameter that lives in the coroutine frame until the search has finished.
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("target"),
                      const_cast<char*>(target.c_str()));
  GHashTable* query = attributes.get();
  GError* error = nullptr;
  GList* found = secret_collection_search_finish(
      collection,
      co_await GioCall([collection, schema, query](GAsyncReadyCallback ready, gpointer data) {
        // SECRET_SEARCH_ALL returns every match rather than one, which lets writing and removing
        // see duplicates.
        secret_collection_search(collection, schema, query, SECRET_SEARCH_ALL, nullptr, ready,
                                 data);
      }),
      &error);
  if (error) co_return store_failure(error);
  std::vector<Ref<SecretItem>> items;
  // Each listed item carries a reference that its Ref takes over, so only the list itself is
  // freed.
  for (GList* node = found; node; node = node->next)
    items.emplace_back(static_cast<SecretItem*>(node->data));
  g_list_free(found);
  co_return items;
}

// False when the attribute is absent as well as when it differs.
bool attribute_is(GHashTable* attributes, const char* name, const std::string& value) {
  const auto* present = static_cast<const char*>(g_hash_table_lookup(attributes, name));
  return present && value == present;
}

Async<Result<std::optional<std::string>>> read_secret(AppNames names, std::string target) {
  const auto keyring = co_await open_keyring(KeyringUse::reading);
  if (!keyring) co_return keyring.failure();
  // Without a default collection, reading answers with nothing rather than failing.
  if (!keyring->has_value()) co_return std::optional<std::string>{};
  const auto items =
      co_await find_items((*keyring)->collection.get(),
                          credential_schema(names.identifier, SchemaUse::matching), target);
  if (!items) co_return items.failure();
  if (items->empty()) co_return std::optional<std::string>{};

  // With several matches only the first is read; its secret is loaded explicitly because the
  // search did not load secrets.
  SecretItem* item = items->front().get();
  GError* error = nullptr;
  if (!secret_item_load_secret_finish(
          item, co_await GioCall([item](GAsyncReadyCallback ready, gpointer data) {
            secret_item_load_secret(item, nullptr, ready, data);
          }),
          &error))
    co_return store_failure(error);
  const Value value(secret_item_get_secret(item));
  if (!value) co_return fail("Platform secure storage failure: the entry holds no secret");
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string text(data, length);
  // The secret is handed back as text, so bytes that are not valid UTF-8 fail the read instead of
  // being returned.
  if (!is_valid_utf8(text)) co_return fail("Data is not UTF-8 encoded");
  co_return std::optional<std::string>{std::move(text)};
}

Async<Result<void>> write_secret(AppNames names, CredentialEntry entry, std::string secret) {
  const auto keyring = co_await open_keyring(KeyringUse::writing);
  if (!keyring) co_return keyring.failure();
  SecretCollection* collection = (*keyring)->collection.get();
  // Searched with the matching schema, so an item of this target under any schema name is reused
  // rather than a second one being created.
  const auto items = co_await find_items(
      collection, credential_schema(names.identifier, SchemaUse::matching), entry.target);
  if (!items) co_return items.failure();

  const SecretSchema* schema = credential_schema(names.identifier, SchemaUse::writing);
  // The table borrows the key literals and the strings of `entry`, which the coroutine holds as
  // its own copy.
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("target"),
                      const_cast<char*>(entry.target.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("user"),
                      const_cast<char*>(entry.user.c_str()));
  GHashTable* wanted = attributes.get();
  // For example, product name "Foo" and user "u1" give the label "Foo sign-in for u1".
  const std::string label = names.product_name + " sign-in for " + entry.user;
  const Value value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  SecretValue* secret_value = value.get();
  GError* error = nullptr;

  // No item with this target yet: one is created under this program's writing schema with all
  // three attributes.
  if (items->empty()) {
    Ref<SecretItem> created(secret_item_create_finish(
        co_await GioCall([&](GAsyncReadyCallback ready, gpointer data) {
          secret_item_create(collection, schema, wanted, label.c_str(), secret_value,
                             SECRET_ITEM_CREATE_NONE, nullptr, ready, data);
        }),
        &error));
    if (!created) co_return store_failure(error);
    co_return Result<void>{};
  }

  // The entry with this target is replaced in place, whatever schema it was written under; the
  // same target under another service and user takes their names.
  SecretItem* item = items->front().get();
  // The secret is replaced first; a failure in the attribute, label or duplicate steps after it
  // leaves the new secret in place with the older metadata.
  if (!secret_item_set_secret_finish(
          item, co_await GioCall([&](GAsyncReadyCallback ready, gpointer data) {
            secret_item_set_secret(item, secret_value, nullptr, ready, data);
          }),
          &error))
    co_return store_failure(error);
  Attributes present(secret_item_get_attributes(item));
  gchar* schema_name = secret_item_get_schema_name(item);
  const bool same_schema = schema_name && std::string(schema_name) == schema->name;
  g_free(schema_name);
  // An item written under another schema name, or with another service or user, gets this schema
  // and all three attributes rewritten.
  if (!same_schema || !attribute_is(present.get(), "service", entry.service) ||
      !attribute_is(present.get(), "user", entry.user)) {
    if (!secret_item_set_attributes_finish(
            item, co_await GioCall([&](GAsyncReadyCallback ready, gpointer data) {
              secret_item_set_attributes(item, schema, wanted, nullptr, ready, data);
            }),
            &error))
      co_return store_failure(error);
  }
  gchar* old_label = secret_item_get_label(item);
  const bool same_label = old_label && label == old_label;
  g_free(old_label);
  // The label is written only when it differs, which saves a round trip to the service.
  if (!same_label && !secret_item_set_label_finish(
                         item, co_await GioCall([&](GAsyncReadyCallback ready, gpointer data) {
                           secret_item_set_label(item, label.c_str(), nullptr, ready, data);
                         }),
                         &error))
    co_return store_failure(error);
  // One entry per target: drop any duplicates left by other programs.
  for (std::size_t i = 1; i < items->size(); ++i) {
    // The first item was kept and updated; every later match is deleted, and a failure stops the
    // loop with the earlier deletions already done.
    SecretItem* duplicate = (*items)[i].get();
    if (!secret_item_delete_finish(
            duplicate, co_await GioCall([duplicate](GAsyncReadyCallback ready, gpointer data) {
              secret_item_delete(duplicate, nullptr, ready, data);
            }),
            &error))
      co_return store_failure(error);
  }
  co_return Result<void>{};
}

Async<Result<Removed>> remove_secret(AppNames names, std::string target) {
  // Opened as for reading, so removing never creates a default collection; without one, there is
  // no entry.
  const auto keyring = co_await open_keyring(KeyringUse::reading);
  if (!keyring) co_return keyring.failure();
  if (!keyring->has_value()) co_return Removed::no_such_entry;
  const auto items =
      co_await find_items((*keyring)->collection.get(),
                          credential_schema(names.identifier, SchemaUse::matching), target);
  if (!items) co_return items.failure();
  if (items->empty()) co_return Removed::no_such_entry;
  // Every match is deleted, duplicates included; the first failing delete ends the operation with
  // the earlier ones already gone.
  for (const auto& found : *items) {
    SecretItem* item = found.get();
    GError* error = nullptr;
    if (!secret_item_delete_finish(
            item, co_await GioCall([item](GAsyncReadyCallback ready, gpointer data) {
              secret_item_delete(item, nullptr, ready, data);
            }),
            &error))
      co_return store_failure(error);
  }
  co_return Removed::done;
}

// Nothing thrown inside an operation leaves through GLib's callbacks: it fails the operation.
template <class T>
Result<T> thrown_failure(std::exception_ptr thrown) {
  try {
    // Rethrowing recovers the exception's type, so a std::exception contributes its what() text to
    // the failure.
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return fail(std::string("Platform secure storage failure: ") + e.what());
  } catch (...) {
    return fail("Platform secure storage failure: an unexpected error");
  }
}

}  // namespace

SecretServiceStore::SecretServiceStore(AppNames names) : names_(std::move(names)) {}

void SecretServiceStore::read(const std::string& target,
                              Completion<std::optional<std::string>> done) {
  // read_secret takes its arguments by value, so the coroutine keeps its own copies of the names
  // and the target after read returns.
  start<Result<std::optional<std::string>>>(read_secret(names_, target), std::move(done),
                                            thrown_failure<std::optional<std::string>>);
}

void SecretServiceStore::write(const CredentialEntry& entry, const std::string& secret,
                               Completion<void> done) {
  // entry and secret are copied into write_secret's frame, so the caller's values need not outlive
  // the call.
  start<Result<void>>(write_secret(names_, entry, secret), std::move(done), thrown_failure<void>);
}

void SecretServiceStore::remove(const std::string& target, Completion<Removed> done) {
  start<Result<Removed>>(remove_secret(names_, target), std::move(done), thrown_failure<Removed>);
}

}  // namespace kl
