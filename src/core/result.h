#pragma once
// One failure mechanism for the whole shell: an operation returns its value or one failure
// text. Texts travel up unchanged or wrapped ("the signature: {error}"); nothing throws across
// the page bridge.
#include <string>
#include <utility>
#include <variant>

namespace kl {

struct Failure {
  std::string text;
};

[[nodiscard]] inline Failure fail(std::string text) {
  return Failure{std::move(text)};
}

// A value or a failure. The failure is a Failure (its text); a part that words its failures by
// kind (the self-update) uses a failure type of its own with the same `text` member and a `kind`.
template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_).text; }
  const E& failure() const { return std::get<1>(state_); }
  auto kind() const requires requires(const E& e) { e.kind; }
  { return failure().kind; }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E failure) : failed_(true), failure_(std::move(failure)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure_.text; }
  const E& failure() const { return failure_; }
  auto kind() const requires requires(const E& e) { e.kind; }
  { return failure_.kind; }

 private:
  bool failed_ = false;
  E failure_{};
};

}  // namespace kl
