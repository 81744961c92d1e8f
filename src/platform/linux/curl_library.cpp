// Loads libcurl by its file name and takes the functions the HTTP client calls.
#include "platform/linux/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace kl {
namespace {

constexpr const char* kCurlFileName = "libcurl.so.4";

// Casts the looked-up symbol to the member's own pointer type and answers whether it was found, so
// the chain in load_curl_library stops at the first missing name.
template <typename Function>
bool take(void* library, const char* name, Function& into) {
  into = reinterpret_cast<Function>(::dlsym(library, name));
  return into != nullptr;
}

}  // namespace

Result<CurlLibrary> load_curl_library(const char* file_name) {
  // Every failure message starts with this, so each names the file, as in "the HTTP library
  // libcurl.so.4 could not be loaded: …".
  const std::string named = std::string("the HTTP library ") + file_name;
  // Never unloaded: libcurl keeps process-wide state once initialised.
  void* library = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror can return null, so a fixed text stands in for the reason.
    const char* why = ::dlerror();
    return fail(named + " could not be loaded: " + (why ? why : "no reason given"));
  }
  CurlLibrary curl;
  const bool complete = take(library, "curl_global_init", curl.global_init) &&
                        take(library, "curl_easy_init", curl.easy_init) &&
                        take(library, "curl_easy_setopt", curl.easy_setopt) &&
                        take(library, "curl_easy_perform", curl.easy_perform) &&
                        take(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                        take(library, "curl_easy_strerror", curl.easy_strerror) &&
                        take(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                        take(library, "curl_slist_append", curl.slist_append) &&
                        take(library, "curl_slist_free_all", curl.slist_free_all);
  // A copy missing any function is closed before the failure is returned.
  if (!complete) {
    ::dlclose(library);
    return fail(named + " lacks a function the HTTP client calls");
  }
  // Before any thread makes a handle.
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return fail(named + " could not be initialised");
  return curl;
}

Result<const CurlLibrary*> curl_library() {
  // Initialised once even when threads race to the first call. A failure is kept as well, so
  // loading is never retried.
  static const Result<CurlLibrary> loaded = load_curl_library(kCurlFileName);
  if (!loaded) return loaded.failure();
  // Points into that static, so the pointer stays valid for the life of the process.
  return &loaded.value();
}

}  // namespace kl
