/*
 * Keeps sign-in records in the credential store under two entries per server key: one whose user
 * is the key plus the login (valid logins only), and one whose user is the key alone, holding the
 * last login saved. Each secret is the JSON stored form of a Saved record. When the current entry
 * is empty, a read falls back to the same user under the earlier service name and moves what it
 * finds; saves and forgets remove that earlier entry. The store's callback operations are wrapped
 * as awaitable steps, which the command coroutines await one after another.
 */
#include "services/credentials.h"

#include <algorithm>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"

namespace kl {
namespace {

// Nothing saved answers JSON null, not an empty object.
nlohmann::json to_answer(const std::optional<Saved>& saved) {
  if (!saved) return nullptr;
  return nlohmann::json{{"login", saved->login}, {"password", saved->password}};
}

// The login is trimmed: key "srv:8443" and login " 1234 " give "srv:8443#1234".
std::string login_user(const std::string& key, std::string_view login) {
  return key + "#" + trim_unicode_white_space(login);
}

// The stored login is trimmed before comparing because Saved keeps the login as the page sent it,
// while wanted is already trimmed. An absent record never matches.
bool same_login(const std::optional<Saved>& record, const std::string& wanted) {
  return record && trim_unicode_white_space(record->login) == wanted;
}

// The store's operations, awaited.
Answered<std::optional<std::string>> reading(CredentialStore& store, std::string target) {
  // The store is captured by reference, so it must outlive the pending operation; the target is
  // moved into the lambda so it lives as long as the read does.
  return answered<std::optional<std::string>>(
      [&store, target = std::move(target)](Completion<std::optional<std::string>> done) {
        store.read(target, std::move(done));
      });
}
Answered<void> writing(CredentialStore& store, CredentialEntry entry, std::string secret) {
  return answered<void>(
      [&store, entry = std::move(entry), secret = std::move(secret)](Completion<void> done) {
        store.write(entry, secret, std::move(done));
      });
}
Answered<Removed> removing(CredentialStore& store, std::string target) {
  return answered<Removed>([&store, target = std::move(target)](Completion<Removed> done) {
    store.remove(target, std::move(done));
  });
}

// This is the wording of the log line for every failed removal of an earlier entry.
constexpr std::string_view earlier_removal_failed = "could not remove an earlier saved password";

// What a step yields whose outcome is only logged.
struct Logged {};

// Deletes an earlier entry. Its outcome never changes the command's: a failure is logged.
Async<Logged> remove_earlier(CredentialStore& store, std::string user) {
  // The earlier entry has the same user as the current one; only the service name differs.
  const auto entry = make_credential_entry(earlier_credential_service, user);
  if (!entry) {
    log_failure(earlier_removal_failed, entry.error());
    co_return Logged{};
  }
  log_if_failed(co_await removing(store, entry->target), earlier_removal_failed);
  co_return Logged{};
}

// An entry's record; a secret that is not a stored form is nothing saved.
Async<Result<std::optional<Saved>>> read_entry(CredentialStore& store, std::string target) {
  // A store failure passes through. An absent secret and one that read_stored_form rejects both
  // mean nothing saved.
  auto secret = co_await reading(store, std::move(target));
  if (!secret) co_return secret.failure();
  if (!secret->has_value()) co_return std::optional<Saved>{};
  co_return read_stored_form(**secret);
}

// Reads an entry; when it holds nothing, takes the record of the earlier entry of the same user
// and moves it over. Only the current entry's own failure fails the read.
Async<Result<std::optional<Saved>>> read_with_earlier(CredentialStore& store,
                                                      CredentialEntry entry) {
  auto current = co_await read_entry(store, entry.target);
  // A failure or a found record ends the read here; only an empty current entry leads to the
  // earlier service.
  if (!current || current->has_value()) co_return current;

  // The earlier entry's own failures count as nothing saved there.
  const auto earlier = make_credential_entry(earlier_credential_service, entry.user);
  if (!earlier) {
    log_failure("could not read an earlier saved password", earlier.error());
    co_return std::optional<Saved>{};
  }
  const auto old = co_await read_entry(store, earlier->target);
  log_if_failed(old, "could not read an earlier saved password");
  if (!old || !old->has_value()) co_return std::optional<Saved>{};

  // The record is written to the current entry first, and the earlier entry is removed only after
  // that write succeeds, so a failed write never loses the record. The record is returned either
  // way.
  const auto moved = co_await writing(store, entry, stored_form(**old));
  if (moved)
    log_if_failed(co_await removing(store, earlier->target), earlier_removal_failed);
  else
    log_line("could not move a saved password: " + moved.error());
  co_return *old;
}

}  // namespace

std::string current_credential_service() {
  return app_config().identifier;
}

// The text is concatenated so the member order is fixed, login first, with no whitespace.
// kl::quoted gives each value as an escaped JSON string.
std::string stored_form(const Saved& saved) {
  return "{\"login\":" + kl::quoted(saved.login) + ",\"password\":" + kl::quoted(saved.password) +
         "}";
}

std::optional<Saved> read_stored_form(std::string_view text) {
  // A member named twice is ambiguous: which one was meant cannot be told, so it reads as nothing.
  int logins = 0;
  int passwords = 0;
  // The parse callback sees every key. Depth 1 means members of the top-level object, so login
  // keys in nested objects are not counted. Returning true keeps every value.
  const auto count_members = [&](int depth, nlohmann::json::parse_event_t event,
                                 nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (name == "login") ++logins;
      if (name == "password") ++passwords;
    }
    return true;
  };
  // With exceptions off, malformed text parses to a discarded value. That value is neither an
  // object nor an array, so it ends in nullopt.
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), count_members, false);
  if (doc.is_object()) {
    // Example: {"login":"1","login":"2","password":"p"} counts two logins and reads as nothing
    // saved.
    if (logins != 1 || passwords != 1) return std::nullopt;
    const auto& login = doc["login"];
    const auto& password = doc["password"];
    if (!login.is_string() || !password.is_string()) return std::nullopt;
    return Saved{login.get<std::string>(), password.get<std::string>()};
  }
  // The array form holds exactly two strings, login then password.
  if (doc.is_array() && doc.size() == 2 && doc[0].is_string() && doc[1].is_string())
    return Saved{doc[0].get<std::string>(), doc[1].get<std::string>()};
  return std::nullopt;
}

bool is_valid_login(std::string_view login) {
  const std::string trimmed = trim_unicode_white_space(login);
  // Every byte must be an ASCII digit, so the byte count equals the digit count. " 0042 " passes,
  // while "12a" and "" do not.
  return !trimmed.empty() && trimmed.size() <= 18 &&
         std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> server_key(const Url& configured) {
  // A URL without a host, or with an empty host, cannot key any entry.
  if (!configured.has_host() || configured.host.empty()) return fail("the server has no host");
  std::string key = configured.host;
  // The port is appended only when the Url holds one: host "srv" with port 8443 gives "srv:8443".
  if (configured.port) key += ":" + std::to_string(*configured.port);
  return key;
}

Async<Result<nlohmann::json>> load_credentials(CredentialStore& store, Url configured,
                                               std::optional<std::string> login) {
  const auto key = server_key(configured);
  if (!key) co_return key.failure();
  const auto last = make_credential_entry(current_credential_service(), *key);
  if (!last) co_return last.failure();
  // The last entry is always read, because it is the answer when no login is given and the
  // fallback when one is.
  const auto last_record = co_await read_with_earlier(store, *last);
  if (!last_record) co_return last_record.failure();
  if (!login) co_return to_answer(*last_record);

  const std::string wanted = trim_unicode_white_space(*login);
  std::optional<Saved> login_record;
  // An invalid login has no login entry to read, but it can still match the last entry below.
  if (is_valid_login(*login)) {
    const auto entry =
        make_credential_entry(current_credential_service(), login_user(*key, wanted));
    if (!entry) co_return entry.failure();
    auto record = co_await read_with_earlier(store, *entry);
    if (!record) co_return record.failure();
    login_record = std::move(*record);
  }
  // The login's own entry wins. The last entry answers only when it holds the same trimmed login;
  // otherwise the answer is null.
  if (same_login(login_record, wanted)) co_return to_answer(login_record);
  if (same_login(*last_record, wanted)) co_return to_answer(*last_record);
  co_return nlohmann::json(nullptr);
}

Async<Result<void>> save_credentials(CredentialStore& store, Url configured, std::string login,
                                     std::string password) {
  const auto key = server_key(configured);
  if (!key) co_return key.failure();
  // One secret serves both entries, and it keeps the login exactly as sent, untrimmed.
  const std::string secret = stored_form(Saved{login, password});

  // An invalid login is still saved, but only into the last entry.
  if (is_valid_login(login)) {
    const std::string user = login_user(*key, login);
    const auto entry = make_credential_entry(current_credential_service(), user);
    if (!entry) co_return entry.failure();
    // A failed write to the login entry returns before the last entry is touched. remove_earlier
    // runs only after a successful write, and it never fails the save.
    if (auto written = co_await writing(store, *entry, secret); !written) co_return written;
    co_await remove_earlier(store, user);
  }

  const auto last = make_credential_entry(current_credential_service(), *key);
  if (!last) co_return last.failure();
  if (auto written = co_await writing(store, *last, secret); !written) co_return written;
  co_await remove_earlier(store, *key);
  co_return Result<void>{};
}

Async<Result<void>> forget_credentials(CredentialStore& store, Url configured,
                                       std::optional<std::string> login) {
  const auto key = server_key(configured);
  if (!key) co_return key.failure();
  const auto last = make_credential_entry(current_credential_service(), *key);
  if (!last) co_return last.failure();

  // Without a login, only the last entry goes, first under the earlier service and then under the
  // current one. Only the current removal's failure counts.
  if (!login) {
    co_await remove_earlier(store, *key);
    const auto removed = co_await removing(store, last->target);
    if (!removed) co_return removed.failure();
    co_return Result<void>{};
  }

  const std::string wanted = trim_unicode_white_space(*login);
  // The earlier login entry is removed before the current one, and only the current removal can
  // fail the command.
  if (is_valid_login(*login)) {
    const std::string user = login_user(*key, wanted);
    co_await remove_earlier(store, user);
    const auto entry = make_credential_entry(current_credential_service(), user);
    if (!entry) co_return entry.failure();
    const auto removed = co_await removing(store, entry->target);
    if (!removed) co_return removed.failure();
  }

  // The last entry is read through read_with_earlier, so an earlier record may be moved over
  // before the comparison. The last entry is removed only when its trimmed login equals wanted.
  const auto last_record = co_await read_with_earlier(store, *last);
  if (!last_record) co_return last_record.failure();
  if (same_login(*last_record, wanted)) {
    const auto removed = co_await removing(store, last->target);
    if (!removed) co_return removed.failure();
  }
  co_return Result<void>{};
}

}  // namespace kl
