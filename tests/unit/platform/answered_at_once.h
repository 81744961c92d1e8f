#pragma once
// One operation's answer, for an operation that answers through a completion before it returns
// (a credential store that never waits for the user, a scripted one).
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "core/result.h"

namespace kl::test_support {

template <class T, class Call>
Result<T> answered_at_once(Call call) {
  std::optional<Result<T>> out;
  call([&out](Result<T> result) { out.emplace(std::move(result)); });
  EXPECT_TRUE(out.has_value()) << "the operation did not answer at once";
  if (!out) return fail("no answer");
  return std::move(*out);
}

}  // namespace kl::test_support
