# The Windows build: cross-built with mingw-w64 (cmake/toolchains/mingw-w64.cmake), its tests run
# under Wine by scripts/test-windows.sh. Included from the top CMakeLists.txt in its WIN32 block.
#
# Libraries come from scripts/build-windows-deps.sh (folders in KL_MINGW_DEPS): libsodium built
# from Debian's source package, googletest from Debian's sources, the JSON headers.
# Hashing uses libsodium here as on Linux: the signature check needs it for Ed25519 anyway, and
# one implementation gives the same digests on both systems, tested by the same tests.

find_library(KL_SODIUM_LIBRARY NAMES libsodium.a sodium REQUIRED)
find_path(KL_SODIUM_INCLUDE_DIR sodium.h REQUIRED)
add_library(kl_sodium INTERFACE)
target_include_directories(kl_sodium INTERFACE "${KL_SODIUM_INCLUDE_DIR}")
target_link_libraries(kl_sodium INTERFACE "${KL_SODIUM_LIBRARY}")
target_compile_definitions(kl_sodium INTERFACE SODIUM_STATIC)

# The URL parser's IDNA step: the system's ICU where it loads, IdnToAscii otherwise.
add_library(kl_idna STATIC src/platform/windows/idna_windows.cpp)
target_include_directories(kl_idna PUBLIC "${KL_SOURCE_DIR}/src")
target_link_libraries(kl_idna PRIVATE normaliz)

# The portable units that build for Windows today. The rest of the core (the reachability check,
# the watch, the export file operations) still calls POSIX and joins once its platform
# interfaces have Windows backends.
add_library(kl_core STATIC)
target_include_directories(kl_core PUBLIC "${KL_SOURCE_DIR}/src")
target_link_libraries(kl_core PUBLIC nlohmann_json::nlohmann_json kl_sodium kl_idna
                                     Threads::Threads)
target_sources(kl_core PRIVATE
  src/core/base64.cpp
  src/core/config.cpp
  src/core/log.cpp
  src/core/text.cpp
  src/core/worker_pool.cpp
  src/platform/opener.cpp
  src/platform/windows/standard_error_windows.cpp
  src/server/access.cpp
  src/server/server_address.cpp
  src/server/url.cpp
  src/server/url_host.cpp
  src/services/credentials.cpp
  src/services/device_identity.cpp
  src/services/notices.cpp
  src/shell/argument_text.cpp
  src/shell/early_start.cpp
  src/shell/gateway.cpp
  src/shell/page_scripts.cpp
  src/shell/permissions.cpp
  src/shell/process_restart.cpp
  src/shell/shell.cpp
  src/shell/title_rule.cpp
  src/shell/window_state.cpp
)
kl_embed(kl_core config_json "${CMAKE_BINARY_DIR}/generated/config.json")
kl_embed(kl_core conditioning_js "${KL_SOURCE_DIR}/src/scripts/conditioning.js")
kl_embed(kl_core index_html "${KL_SOURCE_DIR}/dist/index.html")
kl_embed(kl_core stopped_html "${KL_SOURCE_DIR}/dist/stopped.html")
kl_embed(kl_core terminal_capability_json "${KL_SOURCE_DIR}/capabilities/terminal.json")
kl_embed(kl_core update_capability_json "${KL_SOURCE_DIR}/capabilities/update.json")

if(KL_TESTS)
  find_package(GTest REQUIRED CONFIG)
  # One GoogleTest executable per call. Not registered with ctest: scripts/test-windows.sh runs
  # every program listed in windows-tests.txt under Wine, in a prefix of its own.
  set(kl_windows_tests "")
  function(kl_windows_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE kl_core GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE KL_SOURCE_DIR="${KL_SOURCE_DIR}")
    target_include_directories(${name} PRIVATE "${KL_SOURCE_DIR}/tests/support"
                                               "${KL_SOURCE_DIR}/tests/unit")
    set(kl_windows_tests "${kl_windows_tests}$<TARGET_FILE:${name}>\n" PARENT_SCOPE)
  endfunction()

  kl_windows_test(url_conformance_test tests/unit/server/url_conformance_test.cpp)
  kl_windows_test(url_test tests/unit/server/url_test.cpp tests/support/reserved_memory_windows.cpp)
  kl_windows_test(base64_test tests/unit/core/base64_test.cpp)
  kl_windows_test(title_rule_test tests/unit/shell/title_rule_test.cpp)
  kl_windows_test(page_scripts_test tests/unit/shell/page_scripts_test.cpp)
  kl_windows_test(gateway_test tests/unit/shell/gateway_test.cpp tests/unit/shell/window_state_test.cpp
                  tests/unit/shell/argument_text_test.cpp tests/unit/shell/process_restart_test.cpp)
  kl_windows_test(credentials_test tests/unit/services/credentials_test.cpp)
  kl_windows_test(notices_test tests/unit/services/notices_test.cpp)

  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/windows-tests.txt" CONTENT "${kl_windows_tests}")
endif()
