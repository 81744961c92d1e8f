#include "platform/linux/credential_store_secret.h"

#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.h"

namespace kl {
namespace {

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

// The schema "{identifier}.Credential", made once per identifier and kept for the process.
const SecretSchema* credential_schema(const std::string& identifier) {
  static std::mutex lock;
  static std::map<std::string, SecretSchema*> made;
  std::lock_guard guard(lock);
  SecretSchema*& schema = made[identifier];
  if (!schema)
    schema =
        secret_schema_new((identifier + ".Credential").c_str(), SECRET_SCHEMA_NONE, "target",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          "user", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  g_clear_error(&error);
  return text;
}

Failure access_failure(const std::string& text) {
  return fail("Couldn't access platform secure storage: " + text);
}

// The service or the bus going away is a failure to reach the store; anything else the store
// answered is a failure of the store.
Failure store_failure(GError* error) {
  const bool unreachable =
      error && ((error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                                   error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                                   error->code == G_DBUS_ERROR_NO_SERVER ||
                                                   error->code == G_DBUS_ERROR_DISCONNECTED)) ||
                (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) ||
                (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED));
  const std::string text = take_message(error);
  if (unreachable) return access_failure(text);
  return fail("Platform secure storage failure: " + text);
}

struct Keyring {
  Ref<SecretService> service;
  Ref<SecretCollection> collection;
};

// The default collection, unlocked. Without one, reading and deleting find nothing, and writing
// asks the service to create it.
enum class KeyringUse { reading, writing };

Result<std::optional<Keyring>> open_keyring(KeyringUse use) {
  GError* error = nullptr;
  Ref<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return access_failure(take_message(error));

  Ref<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) return store_failure(error);
  if (!collection) {
    if (use == KeyringUse::reading) return std::optional<Keyring>{};
    collection.reset(secret_collection_create_sync(service.get(), "Default keyring",
                                                   SECRET_COLLECTION_DEFAULT,
                                                   SECRET_COLLECTION_CREATE_NONE, nullptr, &error));
    // The service asks the user for the new keyring's password; a refused or impossible prompt
    // leaves the store out of reach like a keyring that stays locked.
    if (!collection) return access_failure(error ? take_message(error) : "no default keyring");
  }

  // Asked on every call rather than read from the cached "Locked" property, which can be stale
  // when another program has locked the collection meanwhile. Unlocking an unlocked collection
  // returns at once; a locked one may prompt the user.
  GList* objects = g_list_append(nullptr, collection.get());
  GList* unlocked = nullptr;
  const gint count = secret_service_unlock_sync(service.get(), objects, nullptr, &unlocked, &error);
  g_list_free(objects);
  g_list_free_full(unlocked, g_object_unref);
  if (error) return access_failure(take_message(error));
  if (count < 1) return access_failure("the default keyring is locked");
  return std::optional<Keyring>{Keyring{std::move(service), std::move(collection)}};
}

Result<std::vector<Ref<SecretItem>>> find_items(const Keyring& keyring, const SecretSchema* schema,
                                                const std::string& target) {
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("target"),
                      const_cast<char*>(target.c_str()));
  GError* error = nullptr;
  GList* found = secret_collection_search_sync(keyring.collection.get(), schema, attributes.get(),
                                               SECRET_SEARCH_ALL, nullptr, &error);
  if (error) return store_failure(error);
  std::vector<Ref<SecretItem>> items;
  for (GList* node = found; node; node = node->next)
    items.emplace_back(static_cast<SecretItem*>(node->data));
  g_list_free(found);
  return items;
}

bool attribute_is(GHashTable* attributes, const char* name, const std::string& value) {
  const auto* present = static_cast<const char*>(g_hash_table_lookup(attributes, name));
  return present && value == present;
}

}  // namespace

SecretServiceStore::SecretServiceStore(AppNames names) : names_(std::move(names)) {}

Result<std::optional<std::string>> SecretServiceStore::read(const std::string& target) {
  const auto keyring = open_keyring(KeyringUse::reading);
  if (!keyring) return keyring.failure();
  if (!keyring->has_value()) return std::optional<std::string>{};
  const auto items = find_items(**keyring, credential_schema(names_.identifier), target);
  if (!items) return items.failure();
  if (items->empty()) return std::optional<std::string>{};

  SecretItem* item = items->front().get();
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &error)) return store_failure(error);
  const Value value(secret_item_get_secret(item));
  if (!value) return fail("Platform secure storage failure: the entry holds no secret");
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string text(data, length);
  if (!is_valid_utf8(text)) return fail("Data is not UTF-8 encoded");
  return std::optional<std::string>{std::move(text)};
}

Result<void> SecretServiceStore::write(const CredentialEntry& entry, const std::string& secret) {
  const auto keyring = open_keyring(KeyringUse::writing);
  if (!keyring) return keyring.failure();
  const auto items = find_items(**keyring, credential_schema(names_.identifier), entry.target);
  if (!items) return items.failure();

  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("target"),
                      const_cast<char*>(entry.target.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("user"),
                      const_cast<char*>(entry.user.c_str()));
  const std::string label = names_.product_name + " sign-in for " + entry.user;
  const Value value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;

  if (items->empty()) {
    Ref<SecretItem> created(secret_item_create_sync(
        (*keyring)->collection.get(), credential_schema(names_.identifier), attributes.get(),
        label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
    if (!created) return store_failure(error);
    return {};
  }

  // The entry with this target is replaced in place; the same target under another service and
  // user takes their names.
  SecretItem* item = items->front().get();
  if (!secret_item_set_secret_sync(item, value.get(), nullptr, &error)) return store_failure(error);
  Attributes present(secret_item_get_attributes(item));
  if (!attribute_is(present.get(), "service", entry.service) ||
      !attribute_is(present.get(), "user", entry.user)) {
    if (!secret_item_set_attributes_sync(item, credential_schema(names_.identifier),
                                         attributes.get(), nullptr, &error))
      return store_failure(error);
  }
  gchar* old_label = secret_item_get_label(item);
  const bool same_label = old_label && label == old_label;
  g_free(old_label);
  if (!same_label && !secret_item_set_label_sync(item, label.c_str(), nullptr, &error))
    return store_failure(error);
  // One entry per target: drop any duplicates left by other programs.
  for (std::size_t i = 1; i < items->size(); ++i) {
    if (!secret_item_delete_sync((*items)[i].get(), nullptr, &error)) return store_failure(error);
  }
  return {};
}

Result<Removed> SecretServiceStore::remove(const std::string& target) {
  const auto keyring = open_keyring(KeyringUse::reading);
  if (!keyring) return keyring.failure();
  if (!keyring->has_value()) return Removed::no_such_entry;
  const auto items = find_items(**keyring, credential_schema(names_.identifier), target);
  if (!items) return items.failure();
  if (items->empty()) return Removed::no_such_entry;
  for (const auto& item : *items) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &error)) return store_failure(error);
  }
  return Removed::done;
}

}  // namespace kl
