#pragma once
// Saved sign-in credentials: one entry per login and one for the login used last, per configured
// server, in the system's credential store. Entries under the earlier service name are moved over
// when read and deleted when written or forgotten.
//
// The commands take over after the gateway has read the page's arguments and admitted the caller.
// Each is a piece of asynchronous work: it waits for the store without holding the window thread,
// and yields its answer when the store's last answer is in.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async.h"
#include "core/result.h"
#include "core/url.h"
#include "platform/credential_store.h"

namespace kl {

struct Saved {
  std::string login;  // as the page sent it
  std::string password;
  bool operator==(const Saved&) const = default;
};

// The service names of the current and the earlier entries.
inline constexpr std::string_view earlier_credential_service = "Lumetra";
std::string current_credential_service();  // the application identifier

// The stored form: {"login":...,"password":...}, no whitespace, login first.
[[nodiscard]] std::string stored_form(const Saved& saved);
// Reads a stored form: an object with both members as strings (other members ignored, any order)
// or an array of exactly two strings, login first. Anything else is nothing saved.
[[nodiscard]] std::optional<Saved> read_stored_form(std::string_view text);

// 1 to 18 ASCII digits once surrounding white space is removed.
[[nodiscard]] bool is_valid_login(std::string_view login);

// The configured server's host, plus ":port" when it names a port other than its scheme's
// default. Fails with "the server has no host".
[[nodiscard]] Result<std::string> server_key(const Url& configured);

// The entry of a service and user, with the store's limits tested (user at most 513 UTF-16 code
// units, target 1 to 32767).
[[nodiscard]] Result<CredentialEntry> make_credential_entry(std::string_view service,
                                                            std::string_view user);
// The stored text must fit in 2560 bytes of UTF-16.
[[nodiscard]] Result<void> check_secret_limit(std::string_view secret);

// Number of UTF-16 code units of UTF-8 text.
[[nodiscard]] std::size_t utf16_length(std::string_view text);

// `load_credentials`: the saved record as {"login","password"}, or null.
[[nodiscard]] Async<Result<nlohmann::json>> load_credentials(CredentialStore& store, Url configured,
                                                             std::optional<std::string> login);
// `save_credentials`: writes the login entry (valid logins only) and the last entry.
[[nodiscard]] Async<Result<void>> save_credentials(CredentialStore& store, Url configured,
                                                   std::string login, std::string password);
// `forget_credentials`: without a login the last entry; with one its login entry, and the last
// entry too when it holds that login.
[[nodiscard]] Async<Result<void>> forget_credentials(CredentialStore& store, Url configured,
                                                     std::optional<std::string> login);

}  // namespace kl
