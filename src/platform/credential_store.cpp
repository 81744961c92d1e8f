/*
 * Checks credential targets, users and secrets against the platform's length limits before any
 * backend sees them. It also turns backend failures into the sentences pages read. Lengths are
 * counted in UTF-16 units. read, write and remove validate first; on a failure they answer done at
 * once without calling the backend. Otherwise they pass the backend a completion wrapped by
 * worded.
 */
#include "platform/credential_store.h"

#include <type_traits>
#include <utility>

#include "core/text.h"

namespace kl {
namespace {

Result<void> check_target(std::string_view target) {
  if (target.empty()) return fail("Attribute target is invalid: cannot be empty");
  // The limit is in UTF-16 units, not bytes: a code point outside the BMP counts as two.
  if (utf16_length(target) > kCredentialTargetLimit)
    return fail(attribute_too_long("target", kCredentialTargetLimit));
  return {};
}

Result<void> check_entry(const CredentialEntry& entry) {
  if (utf16_length(entry.user) > kCredentialUserLimit)
    return fail(attribute_too_long("user", kCredentialUserLimit));
  return check_target(entry.target);
}

// The backend's answer, with its failure as the sentence pages read.
template <class T>
StoreAnswer<T> worded(Completion<T> done) {
  // The wrapper owns done. A StoreFailure is reworded by store_sentence, and a success is
  // forwarded as a Result. Because Result<void> carries no value, the void case is split out at
  // compile time.
  return [done = std::move(done)](StoreResult<T> answer) {
    if (!answer) return done(store_sentence(answer.failure()));
    if constexpr (std::is_void_v<T>)
      done(Result<void>{});
    else
      done(Result<T>(std::move(answer.value())));
  };
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  // next_code_point advances pos. Code points at or above U+10000 need a surrogate pair, so "a😀"
  // counts 1 + 2 = 3 units.
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) units += next_code_point(text, pos) >= 0x10000 ? 2 : 1;
  return units;
}

std::string attribute_too_long(std::string_view attribute, std::size_t limit) {
  return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " +
         std::to_string(limit) + " chars";
}

Result<CredentialEntry> make_credential_entry(std::string_view service, std::string_view user) {
  // The target is user, a dot, then service: user "ann" and service "mail" give "ann.mail". The
  // target is then checked along with the user.
  CredentialEntry entry{std::string(user) + "." + std::string(service), std::string(service),
                        std::string(user)};
  if (auto fits = check_entry(entry); !fits) return fits.failure();
  return entry;
}

Result<void> check_secret_limit(std::string_view secret) {
  // The limit is in bytes of UTF-16, two per unit: "a😀" takes 3 units, so 6 bytes.
  if (2 * utf16_length(secret) > kCredentialSecretByteLimit)
    return fail(attribute_too_long("password encoded as UTF-16", kCredentialSecretByteLimit));
  return {};
}

Failure store_sentence(const StoreFailure& failure) {
  switch (failure.kind) {
    case StoreFault::unreachable:
      return fail("Couldn't access platform secure storage: " + failure.text);
    case StoreFault::refused:
      return fail("Platform secure storage failure: " + failure.text);
    case StoreFault::not_text:
      return fail("Data is not UTF-8 encoded");
    case StoreFault::worded:
      break;
  }
  // A worded failure already holds the sentence, so its text passes through unchanged.
  return fail(failure.text);
}

void CredentialStore::read(const std::string& target, Completion<std::optional<std::string>> done) {
  if (auto fits = check_target(target); !fits) return done(fits.failure());
  read_impl(target, worded(std::move(done)));
}

void CredentialStore::write(const CredentialEntry& entry, const std::string& secret,
                            Completion<void> done) {
  // The entry is checked before the secret, so a too-long user or target is reported first.
  if (auto fits = check_entry(entry); !fits) return done(fits);
  if (auto fits = check_secret_limit(secret); !fits) return done(fits);
  write_impl(entry, secret, worded(std::move(done)));
}

void CredentialStore::remove(const std::string& target, Completion<Removed> done) {
  if (auto fits = check_target(target); !fits) return done(fits.failure());
  remove_impl(target, worded(std::move(done)));
}

}  // namespace kl
