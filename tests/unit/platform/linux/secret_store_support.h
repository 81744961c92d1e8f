/*
 * Turns the store's callback-based calls and Async work into blocking calls for tests. awaited and
 * finished hand the work a completion that stores its result in a local optional. They then run
 * the calling thread's default main context until that optional is filled or 60 seconds pass, and
 * return a failure on timeout.
 */
#pragma once
// The Secret Service store and the credential commands answer on the calling thread's GLib main
// context: these helpers run that context until the answer is in, as the window thread's loop
// would.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/async.h"
#include "platform/linux/bus_wait.h"
#include "platform/linux/credential_store_secret.h"

namespace kl::test {

template <class T>
Result<T> awaited(const std::function<void(Completion<T>)>& begin) {
  std::optional<Result<T>> out;
  begin([&out](Result<T> result) { out.emplace(std::move(result)); });
  run_default_context_until([&] { return out.has_value(); }, std::chrono::seconds(60));
  if (!out) return fail("no answer in time");
  return std::move(*out);
}
// read_entry, write_entry and remove_entry each wrap one store call in awaited, so each blocks for
// at most 60 seconds.
inline Result<std::optional<std::string>> read_entry(SecretServiceStore& store,
                                                     const std::string& target) {
  return awaited<std::optional<std::string>>(
      [&](Completion<std::optional<std::string>> done) { store.read(target, std::move(done)); });
}
inline Result<void> write_entry(SecretServiceStore& store, const CredentialEntry& entry,
                                const std::string& secret) {
  return awaited<void>([&](Completion<void> done) { store.write(entry, secret, std::move(done)); });
}
inline Result<Removed> remove_entry(SecretServiceStore& store, const std::string& target) {
  return awaited<Removed>([&](Completion<Removed> done) { store.remove(target, std::move(done)); });
}
// An exception from the work becomes fail(...) returned as T, so T must be a type that fail()
// converts into, such as a Result.
template <class T>
T finished(Async<T> work) {
  std::optional<T> out;
  start<T>(
      std::move(work), [&out](T value) { out.emplace(std::move(value)); },
      [](std::exception_ptr) -> T { return fail("the work threw"); });
  run_default_context_until([&] { return out.has_value(); }, std::chrono::seconds(60));
  if (!out) return fail("the work did not end in time");
  return std::move(*out);
}

}  // namespace kl::test
