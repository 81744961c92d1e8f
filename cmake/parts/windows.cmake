# The Windows build: cross-built with mingw-w64 (cmake/toolchains/mingw-w64.cmake), its tests run
# under Wine by scripts/test-windows.sh. Included from the top CMakeLists.txt in its WIN32 block.
#
# Libraries come from scripts/build-windows-deps.sh (folders in KL_MINGW_DEPS): libsodium and libzip
# built from Debian's source packages, googletest from Debian's sources, the JSON headers.
# Hashing uses libsodium here as on Linux: the signature check needs it for Ed25519 anyway, and
# one implementation gives the same digests on both systems, tested by the same tests.

find_library(KL_SODIUM_LIBRARY NAMES libsodium.a sodium REQUIRED)
find_path(KL_SODIUM_INCLUDE_DIR sodium.h REQUIRED)
add_library(kl_sodium INTERFACE)
target_include_directories(kl_sodium INTERFACE "${KL_SODIUM_INCLUDE_DIR}")
target_link_libraries(kl_sodium INTERFACE "${KL_SODIUM_LIBRARY}" advapi32 bcrypt)
target_compile_definitions(kl_sodium INTERFACE SODIUM_STATIC)

# libzip for reading installer archives: Windows offers programs no zip reader of its own, and
# with the same library as on Linux the entry order, checksum checks and texts are the same.
find_library(KL_ZIP_LIBRARY NAMES libzip.a zip REQUIRED)
find_path(KL_ZIP_INCLUDE_DIR zip.h REQUIRED)
find_library(KL_ZLIB_LIBRARY NAMES libz.a REQUIRED)
add_library(kl_zip INTERFACE)
target_include_directories(kl_zip INTERFACE "${KL_ZIP_INCLUDE_DIR}")
target_link_libraries(kl_zip INTERFACE "${KL_ZIP_LIBRARY}" "${KL_ZLIB_LIBRARY}" advapi32 bcrypt)

# The web engine behind the Win32 host (src/platform/web_engine.h): kl_web_engine, a library every
# program that links the Windows backends links after them, the binding over the WebView2 SDK's
# COM interfaces (src/platform/windows/webview2_*.cpp). The SDK is the NuGet package that
# scripts/build-windows-deps.sh restores (one of the KL_MINGW_DEPS folders): its WebView2.h when
# compiling, and its x64 WebView2Loader.dll, which the program loads from beside itself at run time
# (no import of it, so a missing loader is reported, not refused by the system). The build has no
# other engine: without the SDK it stops here.
set(kl_webview2_found "")
foreach(dir IN LISTS KL_MINGW_DEPS)
  if(EXISTS "${dir}/build/native/include/WebView2.h")
    set(kl_webview2_found "${dir}")
  endif()
endforeach()
set(KL_WEBVIEW2_SDK "${kl_webview2_found}" CACHE PATH
    "The restored Microsoft.Web.WebView2 package (build/native/include/WebView2.h)")
if(NOT KL_WEBVIEW2_SDK OR NOT EXISTS "${KL_WEBVIEW2_SDK}/build/native/include/WebView2.h")
  message(FATAL_ERROR "the web engine's SDK (Microsoft.Web.WebView2) was not found in KL_MINGW_DEPS: "
                      "run scripts/build-windows-deps.sh, which restores it")
endif()
set(KL_WEBVIEW2_LOADER "${KL_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll")
# The SDK's header names "EventToken.h", which mingw-w64 ships as eventtoken.h.
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/generated/webview2/EventToken.h"
     CONTENT "#pragma once\n#include <eventtoken.h>\n")
add_library(kl_web_engine STATIC
  src/platform/windows/webview2_engine.cpp
  src/platform/windows/webview2_events.cpp
  src/platform/windows/webview2_view.cpp
)
target_include_directories(kl_web_engine SYSTEM PRIVATE "${KL_WEBVIEW2_SDK}/build/native/include"
                                                        "${CMAKE_BINARY_DIR}/generated/webview2")
target_link_libraries(kl_web_engine PRIVATE ole32 oleaut32 shlwapi user32 uuid)
# The SDK's loader beside the program in the build folder, as the setup program installs it.
add_custom_command(TARGET kestia-lumetra POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${KL_WEBVIEW2_LOADER}"
          "$<TARGET_FILE_DIR:kestia-lumetra>/WebView2Loader.dll"
  VERBATIM)
target_include_directories(kl_web_engine PRIVATE "${KL_SOURCE_DIR}/src")
target_link_libraries(kl_web_engine PRIVATE kl_base nlohmann_json::nlohmann_json)

# The programs' resources: the manifest (common controls 6 for the task dialog, per-monitor DPI).
enable_language(RC)
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/generated/program.rc"
     CONTENT "1 24 \"${KL_SOURCE_DIR}/src/platform/windows/program.manifest\"\n")

# The program's icon, which the notification area shows beside its notices: icons/logo.png as an
# icon of 128, 48, 32 and 16 pixels (ImageMagick), the program's first icon resource. Without
# ImageMagick the program carries none, and notices show the system's application icon.
find_program(KL_CONVERT convert)
set(kl_icon_resource "")
if(KL_CONVERT)
  set(kl_icon "${CMAKE_BINARY_DIR}/kestia-lumetra.ico")
  add_custom_command(
    OUTPUT "${kl_icon}"
    COMMAND "${KL_CONVERT}" "${KL_SOURCE_DIR}/icons/logo.png" -define icon:auto-resize=128,48,32,16
            "${kl_icon}"
    DEPENDS "${KL_SOURCE_DIR}/icons/logo.png"
    VERBATIM)
  set(kl_icon_resource "${CMAKE_BINARY_DIR}/kestia-lumetra.rc")
  file(WRITE "${kl_icon_resource}" "1 ICON \"${kl_icon}\"\n")
  set_source_files_properties("${kl_icon_resource}" PROPERTIES OBJECT_DEPENDS "${kl_icon}")
  target_sources(kestia-lumetra PRIVATE "${kl_icon_resource}")
else()
  message(STATUS "ImageMagick's convert not found: kestia-lumetra.exe carries no icon")
endif()

# The program: a windows-subsystem program with the Unicode entry point (wmain).
target_sources(kestia-lumetra PRIVATE "${CMAKE_BINARY_DIR}/generated/program.rc")
target_link_options(kestia-lumetra PRIVATE -municode -mwindows)

# The setup program that installs it (cmake/parts/windows_setup.cmake).
include(cmake/parts/windows_setup.cmake)

if(KL_TESTS)
  find_package(GTest REQUIRED CONFIG)
  # One GoogleTest executable per call. Not registered with ctest: scripts/test-windows.sh runs
  # every program listed in windows-tests.txt under Wine, in a prefix of its own, beside the
  # servers of tests/unit/platform/windows/run_with_web_servers.sh.
  set(kl_windows_tests "")
  function(kl_windows_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE kl_windows kl_shell kl_decisions kl_platform kl_base
                                          nlohmann_json::nlohmann_json kl_sodium GTest::gtest
                                          GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE KL_SOURCE_DIR="${KL_SOURCE_DIR}")
    target_include_directories(${name} PRIVATE "${KL_SOURCE_DIR}/src" "${KL_SOURCE_DIR}/tests/support"
                                               "${KL_SOURCE_DIR}/tests/unit"
                                               "${KL_SOURCE_DIR}/tests")
    set(kl_windows_tests "${kl_windows_tests}$<TARGET_FILE:${name}>\n" PARENT_SCOPE)
  endfunction()

  # The portable core.
  kl_windows_test(config_test tests/unit/core/config_test.cpp)
  kl_windows_test(url_conformance_test tests/unit/core/url_conformance_test.cpp)
  kl_windows_test(url_test tests/unit/core/url_test.cpp tests/unit/server/server_address_test.cpp
                  tests/support/reserved_memory_windows.cpp)
  # Signatures and lists made by the minisign command, run on the host (host_command.h).
  kl_windows_test(signature_test tests/unit/core/signature_test.cpp
                  tests/unit/server/access_list_test.cpp)
  kl_windows_test(access_points_test tests/unit/server/access_points_test.cpp)
  kl_windows_test(base64_test tests/unit/core/base64_test.cpp)
  kl_windows_test(title_rule_test tests/unit/shell/title_rule_test.cpp)
  kl_windows_test(page_scripts_test tests/unit/shell/page_scripts_test.cpp)
  kl_windows_test(page_languages_test tests/unit/shell/page_languages_test.cpp)
  kl_windows_test(gateway_test tests/unit/shell/gateway_test.cpp tests/unit/shell/window_state_test.cpp
                  tests/unit/shell/gateway_fake_host_test.cpp tests/unit/shell/navigation_rule_test.cpp
                  tests/unit/shell/opener_limit_test.cpp tests/unit/shell/window_state_files_test.cpp
                  tests/unit/shell/argument_text_test.cpp tests/unit/shell/stopped_page_test.cpp)
  kl_windows_test(start_up_test tests/unit/shell/start_up_test.cpp)
  kl_windows_test(access_commands_test tests/unit/shell/access_commands_test.cpp)
  kl_windows_test(secondary_windows_test tests/unit/shell/secondary_windows_test.cpp)
  kl_windows_test(update_window_test tests/unit/shell/update_window_test.cpp)
  kl_windows_test(downloads_test tests/unit/shell/downloads_test.cpp)
  kl_windows_test(exports_test tests/unit/services/exports_test.cpp
                  tests/unit/services/file_names_test.cpp)
  kl_windows_test(worker_pool_test tests/unit/core/worker_pool_test.cpp)
  kl_windows_test(core_helpers_test tests/unit/core/small_file_test.cpp
                  tests/unit/core/random_name_test.cpp)
  kl_windows_test(bridge_link_test tests/unit/platform/bridge_link_test.cpp)
  kl_windows_test(platform_rules_test tests/unit/platform/http_client_test.cpp
                  tests/unit/platform/opener_test.cpp tests/unit/platform/credential_store_test.cpp)
  kl_windows_test(credentials_test tests/unit/services/credentials_test.cpp)
  kl_windows_test(notices_test tests/unit/services/notices_test.cpp)
  kl_windows_test(device_identity_test tests/unit/services/device_identity_test.cpp)
  # Reachability against Winsock servers on 127.0.0.1 and ::1.
  kl_windows_test(reachability_test tests/unit/server/reachability_test.cpp
                  tests/unit/server/proxy_route_test.cpp tests/unit/server/watch_test.cpp)
  kl_windows_test(update_test
    tests/unit/update/version_test.cpp
    tests/unit/update/date_time_test.cpp
    tests/unit/update/manifest_test.cpp
    tests/unit/update/check_test.cpp
    tests/unit/update/record_test.cpp
    tests/unit/update/install_test.cpp
    tests/unit/update/offered_test.cpp
  )
  # Package forms of real archives, made on the host by Python's zipfile and dpkg-deb.
  kl_windows_test(update_package_test tests/unit/update/package_form_test.cpp)
  # The updater against the test web servers (https with the test authority, run_with_web_servers.sh)
  # with packages and signatures made on the host.
  kl_windows_test(updater_test tests/unit/update/updater_test.cpp)

  # The Windows backends against the services of the Wine prefix, with the small programs they
  # start: a CredReadW reader, a command-line recorder, a launch reduced to the single-instance
  # guard, and the shell's own program.
  add_executable(read_credential tests/unit/platform/windows/read_credential.cpp)
  target_link_libraries(read_credential PRIVATE advapi32)
  target_link_options(read_credential PRIVATE -municode)
  add_executable(record_command_line tests/unit/platform/windows/record_command_line.cpp)
  target_link_options(record_command_line PRIVATE -municode)
  # Writes an installer and starts it through Updater::start_installer with its own arguments.
  add_executable(start_written_installer tests/unit/platform/windows/start_written_installer.cpp)
  target_link_libraries(start_written_installer PRIVATE kl_decisions kl_platform kl_base)
  target_include_directories(start_written_installer PRIVATE "${KL_SOURCE_DIR}/src")
  target_link_options(start_written_installer PRIVATE -municode)
  add_executable(single_instance_launch tests/unit/platform/windows/single_instance_launch.cpp)
  target_link_libraries(single_instance_launch PRIVATE kl_platform kl_base)
  target_include_directories(single_instance_launch PRIVATE "${KL_SOURCE_DIR}/src")
  target_link_options(single_instance_launch PRIVATE -municode)

  kl_windows_test(windows_backends_test
    tests/unit/platform/windows/credential_store_windows_test.cpp
    tests/unit/platform/windows/files_windows_test.cpp
    tests/unit/platform/windows/proxy_settings_windows_test.cpp
    tests/unit/platform/windows/services_windows_test.cpp
    tests/unit/platform/windows/single_instance_windows_test.cpp
    tests/unit/platform/windows/zip_reader_windows_test.cpp
  )
  # Setup programs that carry a version resource, which the updater reads before it starts one.
  foreach(fixture IN ITEMS versioned_setup versioned_setup_text)
    add_executable(${fixture} tests/unit/platform/windows/versioned_setup.cpp
                              tests/unit/platform/windows/${fixture}.rc)
  endforeach()
  add_dependencies(updater_test versioned_setup)

  add_dependencies(windows_backends_test read_credential record_command_line
                   single_instance_launch start_written_installer kestia-lumetra versioned_setup
                   versioned_setup_text)

  # The HTTP client against the test web servers on 127.0.0.1 (plain, and https with the test
  # authority that the system's bundle holds in the run's own mount namespace).
  kl_windows_test(http_client_windows_test tests/unit/platform/windows/http_client_windows_test.cpp)

  # Notices in the notification area: not in windows-tests.txt, the script runs it with a display
  # (Xvfb) and Wine's own desktop with a taskbar, beside show_notice.exe, a launch reduced to its
  # notices.
  add_executable(show_notice tests/unit/platform/windows/show_notice.cpp ${kl_icon_resource})
  target_link_libraries(show_notice PRIVATE kl_decisions kl_platform kl_base)
  target_include_directories(show_notice PRIVATE "${KL_SOURCE_DIR}/src")
  target_link_options(show_notice PRIVATE -municode)
  add_executable(notifier_windows_test tests/unit/platform/windows/notifier_windows_test.cpp)
  target_link_libraries(notifier_windows_test PRIVATE kl_windows kl_platform kl_base
                                                      nlohmann_json::nlohmann_json GTest::gtest
                                                      GTest::gtest_main)
  target_include_directories(notifier_windows_test PRIVATE "${KL_SOURCE_DIR}/src"
                                                           "${KL_SOURCE_DIR}/tests/support"
                                                           "${KL_SOURCE_DIR}/tests/unit")
  add_dependencies(notifier_windows_test show_notice)

  # The test loader: a WebView2Loader.dll for the tests only (tests/support/windows/
  # webview2_test_loader/), never beside a shipped program. It answers the binding with objects
  # of the SDK's interfaces (WebView2.h's C definitions), records what the binding asks in the
  # folder KL_TEST_ENGINE_FOLDER names and raises the engine's events on the tests' commands.
  # Built as test-loader/WebView2Loader.dll; the Win32 host's tests copy it beside a copy of the
  # program. The names it records by are read from the SDK's header at build time.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(kl_loader_names "${CMAKE_BINARY_DIR}/generated/test-loader/webview2_names.h")
  add_custom_command(
    OUTPUT "${kl_loader_names}"
    COMMAND Python3::Interpreter "${KL_SOURCE_DIR}/tests/support/windows/webview2_names.py"
            "${KL_WEBVIEW2_SDK}/build/native/include/WebView2.h" "${kl_loader_names}"
    DEPENDS "${KL_SOURCE_DIR}/tests/support/windows/webview2_names.py"
            "${KL_WEBVIEW2_SDK}/build/native/include/WebView2.h"
    VERBATIM)
  set(kl_loader_dir tests/support/windows/webview2_test_loader)
  add_library(webview2_test_loader SHARED
    ${kl_loader_dir}/commands.c
    ${kl_loader_dir}/events.c
    ${kl_loader_dir}/loader.c
    ${kl_loader_dir}/navigation.c
    ${kl_loader_dir}/objects.c
    ${kl_loader_dir}/records.c
    ${kl_loader_dir}/view.c
    ${kl_loader_dir}/exports.def
    "${kl_loader_names}")
  set_target_properties(webview2_test_loader PROPERTIES
    PREFIX "" OUTPUT_NAME WebView2Loader C_STANDARD 11 C_STANDARD_REQUIRED ON
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/test-loader")
  target_include_directories(webview2_test_loader SYSTEM PRIVATE
    "${KL_WEBVIEW2_SDK}/build/native/include" "${CMAKE_BINARY_DIR}/generated/webview2")
  target_include_directories(webview2_test_loader PRIVATE "${CMAKE_BINARY_DIR}/generated/test-loader")
  target_link_libraries(webview2_test_loader PRIVATE ole32 shell32 user32 gdi32 uuid)
  target_link_options(webview2_test_loader PRIVATE -static-libgcc -static)
  # Reads another program's dialog as a user sees it, and presses its button (the Win32 host's
  # end-to-end tests).
  add_executable(dialog_texts tests/support/windows/dialog_texts.c)
  target_link_options(dialog_texts PRIVATE -municode)
  # The loader against its own promises (the end-to-end tests believe what it records).
  kl_windows_test(webview2_test_loader_test tests/unit/platform/windows/webview2_test_loader_test.cpp)
  target_include_directories(webview2_test_loader_test SYSTEM PRIVATE
    "${KL_WEBVIEW2_SDK}/build/native/include" "${CMAKE_BINARY_DIR}/generated/webview2")
  target_include_directories(webview2_test_loader_test PRIVATE
    "${KL_SOURCE_DIR}/tests/unit/platform/windows")
  add_dependencies(webview2_test_loader_test webview2_test_loader)

  # A full disk: not in windows-tests.txt, the script runs it where KL_SMALL_DISK names a 1 MiB
  # file system of a mount namespace of its own.
  add_executable(exports_full_disk_test tests/unit/services/exports_full_disk_test.cpp)
  target_link_libraries(exports_full_disk_test PRIVATE kl_decisions kl_platform kl_base GTest::gtest
                                                       GTest::gtest_main)
  target_include_directories(exports_full_disk_test PRIVATE "${KL_SOURCE_DIR}/src"
                                                            "${KL_SOURCE_DIR}/tests/unit")

  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/windows-tests.txt" CONTENT "${kl_windows_tests}")
endif()
