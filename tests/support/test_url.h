#pragma once
// A test's address, read by the URL parser: a text the test expects to read, and the failed
// expectation (with an empty address) where it does not.
#include <gtest/gtest.h>

#include <string>

#include "core/url.h"

namespace kl::test_support {

inline kl::Url url(const std::string& text) {
  auto parsed = kl::parse_url(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? parsed.value() : kl::Url{};
}

}  // namespace kl::test_support
