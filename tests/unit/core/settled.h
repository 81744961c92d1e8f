#pragma once
// Runs asynchronous work that finishes at once (fakes and stores that answer before they return)
// to its end, and gives its result.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <utility>

#include "core/async.h"
#include "core/result.h"

namespace kl::test_support {

// Its result; a failure when the work threw or did not end before this returned.
template <class T>
T settled(Async<T> work) {
  std::optional<T> out;
  start<T>(
      std::move(work), [&out](T value) { out.emplace(std::move(value)); },
      [](std::exception_ptr) -> T { return fail("the work threw"); });
  EXPECT_TRUE(out.has_value()) << "the work did not end";
  if (!out) return fail("the work did not end");
  return std::move(*out);
}

}  // namespace kl::test_support
