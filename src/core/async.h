#pragma once
// Work that waits for answers without holding its thread. An `Async<T>` is a coroutine that
// yields one T; it can await other `Async` work and operations that answer through a callback,
// and it goes on, on the thread that answers, when they do. `start` runs one to its end and hands
// its value on. Nothing here makes threads: whoever answers an operation resumes the work.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/result.h"

namespace kl {

template <class T>
class [[nodiscard]] Async {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr exception;
    std::coroutine_handle<> continuation;

    Async get_return_object() {
      return Async(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    // Lazy: the work begins when it is awaited or started.
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> done) noexcept {
        const auto next = done.promise().continuation;
        return next ? next : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_value(T result) { value.emplace(std::move(result)); }
    void unhandled_exception() { exception = std::current_exception(); }
  };

  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    if (handle_.promise().exception) std::rethrow_exception(handle_.promise().exception);
    return std::move(*handle_.promise().value);
  }

 private:
  explicit Async(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

// How an operation that answers later is asked: it is given the function to answer with, and
// calls it exactly once, on the thread that awaits, before or after it returns.
template <class T>
using Completion = std::function<void(Result<T>)>;

// Awaits one such operation: `co_await answered<T>(begin)` gives its Result<T>.
template <class T>
class Answered {
 public:
  explicit Answered(std::function<void(Completion<T>)> begin) : begin_(std::move(begin)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) {
    awaiting_ = awaiting;
    begin_([this](Result<T> result) {
      result_.emplace(std::move(result));
      if (suspended_) awaiting_.resume();
    });
    // Answered at once: go on without suspending.
    if (result_) return false;
    suspended_ = true;
    return true;
  }
  Result<T> await_resume() { return std::move(*result_); }

 private:
  std::function<void(Completion<T>)> begin_;
  std::coroutine_handle<> awaiting_;
  std::optional<Result<T>> result_;
  bool suspended_ = false;
};

template <class T>
[[nodiscard]] Answered<T> answered(std::function<void(Completion<T>)> begin) {
  return Answered<T>(std::move(begin));
}

namespace detail {
// A coroutine nobody awaits: it runs at once and frees itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { log_line("a piece of asynchronous work failed"); }
  };
};

template <class T>
Detached run_detached(Async<T> work, std::function<void(T)> done,
                      std::function<T(std::exception_ptr)> thrown) {
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(work));
  } catch (...) {
    value.emplace(thrown(std::current_exception()));
  }
  done(std::move(*value));
}
}  // namespace detail

// Runs `work` to its end and hands its value to `done`; when it throws, `thrown` makes the value
// from the exception. Returns as soon as the work first waits.
template <class T>
void start(Async<T> work, std::function<void(T)> done,
           std::function<T(std::exception_ptr)> thrown) {
  detail::run_detached<T>(std::move(work), std::move(done), std::move(thrown));
}

// Runs jobs one after another: a job begins when the one before it has said it is finished (by
// calling the function it is given, once). For work on one thread that must not interleave.
class SerialQueue {
 public:
  using Job = std::function<void(std::function<void()> finished)>;

  void run(Job job) {
    state_->waiting.push_back(std::move(job));
    next(state_);
  }

 private:
  struct State {
    std::vector<Job> waiting;  // first in, first out
    std::size_t first = 0;
    bool busy = false;
    bool looping = false;
  };

  static void next(const std::shared_ptr<State>& state) {
    if (state->looping) return;
    state->looping = true;
    while (!state->busy && state->first < state->waiting.size()) {
      Job job = std::move(state->waiting[state->first++]);
      if (state->first == state->waiting.size()) {
        state->waiting.clear();
        state->first = 0;
      }
      state->busy = true;
      auto once = std::make_shared<bool>(false);
      job([state, once] {
        if (*once) return;
        *once = true;
        state->busy = false;
        next(state);
      });
    }
    state->looping = false;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kl
