#pragma once
// libcurl, loaded at the first exchange rather than with the program: start-up then maps neither it
// nor the libraries it brings (TLS, LDAP, SSH, RTMP and more), and the first exchange (the update
// check) comes only after the main window is open.
#include <curl/curl.h>

#include "core/result.h"

namespace kl {

// The functions the HTTP client calls, taken from one loaded copy of the library.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// libcurl, loaded and initialised once for the process: the first call decides, and later calls,
// from any thread, get the same answer.
Result<const CurlLibrary*> curl_library();
// A library by its file name, loaded and initialised. It stays loaded for the life of the process.
// Fails naming the library when it cannot be loaded, lacks a function or does not initialise.
Result<CurlLibrary> load_curl_library(const char* file_name);

}  // namespace kl
