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

# The core with the Windows backend of what it needs of the system (the source lists are in the
# top CMakeLists.txt). The IDNA step uses the system's ICU where it loads, IdnToAscii otherwise.
add_library(kl_core STATIC ${kl_core_sources} ${kl_system_sources})
target_include_directories(kl_core PUBLIC "${KL_SOURCE_DIR}/src")
target_link_libraries(kl_core PUBLIC nlohmann_json::nlohmann_json kl_sodium Threads::Threads
                              PRIVATE normaliz)
kl_embed_all(kl_core ${kl_core_data})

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
  kl_windows_test(gateway_test tests/unit/shell/gateway_test.cpp tests/unit/shell/window_state_test.cpp)
  kl_windows_test(credentials_test tests/unit/services/credentials_test.cpp)
  kl_windows_test(notices_test tests/unit/services/notices_test.cpp)

  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/windows-tests.txt" CONTENT "${kl_windows_tests}")
endif()
