// libcurl loaded at the first exchange: the HTTP client's exchanges themselves are tested through
// the updater against a real https server (updater_test); here, what loading answers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/linux/curl_library.h"

namespace kl {
namespace {

TEST(CurlLibrary, LoadedOnceWithEveryFunctionAndNotBeforeTheFirstUse) {
  // Nothing in the program links it: start-up does not map it.
  EXPECT_EQ(::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr);
  auto first = curl_library();
  ASSERT_TRUE(first) << first.error();
  auto again = curl_library();
  ASSERT_TRUE(again);
  EXPECT_EQ(first.value(), again.value());
  const CurlLibrary& curl = *first.value();
  CURL* easy = curl.easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl.easy_setopt(easy, CURLOPT_URL, "https://127.0.0.1/"), CURLE_OK);
  curl.easy_cleanup(easy);
  EXPECT_STREQ(curl.easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(CurlLibrary, AMissingLibraryFailsNamingIt) {
  auto missing = load_curl_library("libkl-no-such-http-library.so.4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("the HTTP library libkl-no-such-http-library.so.4 could not be "
                                  "loaded: ",
                                  0),
            0u)
      << missing.error();
}

TEST(CurlLibrary, ALibraryWithoutTheFunctionsFailsNamingIt) {
  // A real library that is not libcurl.
  auto other = load_curl_library("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "the HTTP library libz.so.1 lacks a function the HTTP client calls");
}

}  // namespace
}  // namespace kl
