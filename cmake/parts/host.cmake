# Tests of the gateway, the start-up sequence and the host: units on the fake host, and the real
# binary end to end.

# kl_program_with_config(<program> <config.json>): the shell program linked with another embedded
# configuration. Only that differs, so it relinks in seconds; it is never installed or packaged.
function(kl_program_with_config program config)
  get_filename_component(folder "${config}" DIRECTORY)
  add_custom_command(
    OUTPUT "${folder}/config_json.cpp"
    COMMAND ${CMAKE_COMMAND} -DIN=${config} -DOUT=${folder}/config_json.cpp
            -DSYMBOL=config_json -P "${KL_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${config}" "${KL_SOURCE_DIR}/cmake/embed_file.cmake"
    VERBATIM)
  add_executable(${program} $<TARGET_OBJECTS:kl_main> "${folder}/config_json.cpp")
  set_target_properties(${program} PROPERTIES KL_OWN_CONFIG ON)
  target_link_libraries(${program} PRIVATE kl_shell kl_decisions kl_platform kl_base)
endfunction()

# The program for the end-to-end tests of the trusted servers and of the self-update: its update
# key is one made for the tests when this tree is built (its secret half beside it in test-key/;
# no key material is kept in the source tree).
find_program(KL_MINISIGN minisign)
if(KL_TESTS AND KL_MINISIGN)
  set(kl_test_key "${CMAKE_BINARY_DIR}/test-key")
  add_custom_command(
    OUTPUT "${kl_test_key}/update.pub" "${kl_test_key}/update.key"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${kl_test_key}"
    COMMAND ${KL_MINISIGN} -G -W -f -p "${kl_test_key}/update.pub" -s "${kl_test_key}/update.key"
            > /dev/null
    VERBATIM)
  add_custom_command(
    OUTPUT "${kl_test_key}/config.json"
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_BINARY_DIR}/generated/config.json
            -DKEY=${kl_test_key}/update.pub -DOUT=${kl_test_key}/config.json
            -P "${KL_SOURCE_DIR}/cmake/test_key_config.cmake"
    DEPENDS "${kl_test_key}/update.pub" "${CMAKE_BINARY_DIR}/generated/config.json"
            "${KL_SOURCE_DIR}/cmake/test_key_config.cmake"
    VERBATIM)
  kl_program_with_config(kestia-lumetra-testkey "${kl_test_key}/config.json")
endif()

# The program as a build with -DKL_DEVTOOLS=ON makes it (the inspector in every window), for the
# end-to-end tests of both kinds of build side by side.
if(KL_TESTS)
  set(kl_devtools "${CMAKE_BINARY_DIR}/devtools")
  add_custom_command(
    OUTPUT "${kl_devtools}/config.json"
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_BINARY_DIR}/generated/config.json
            -DOUT=${kl_devtools}/config.json -P "${KL_SOURCE_DIR}/cmake/devtools_config.cmake"
    DEPENDS "${CMAKE_BINARY_DIR}/generated/config.json" "${KL_SOURCE_DIR}/cmake/devtools_config.cmake"
    VERBATIM)
  kl_program_with_config(kestia-lumetra-devtools "${kl_devtools}/config.json")
endif()

# The web-process extension that hands a long argument text to the shell in a sealed memory file.
# The engine loads every library of the folder it is given: this one is alone in web-extensions/
# beside the program (and under lib/kestia-lumetra/ when installed).
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(kl_bridge_extension MODULE src/platform/linux/web_extension/bridge_extension.cpp)
target_link_libraries(kl_bridge_extension PRIVATE PkgConfig::WEBKIT_EXTENSION)
set_target_properties(kl_bridge_extension PROPERTIES
  OUTPUT_NAME kl-bridge
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/web-extensions"
  CXX_VISIBILITY_PRESET hidden
  # The web process is no sanitized program: the library keeps the warnings and drops the rest.
  COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${KL_WERROR}>:-Werror>"
  LINK_OPTIONS "")
add_dependencies(kestia-lumetra kl_bridge_extension)
foreach(program kestia-lumetra-testkey kestia-lumetra-devtools)
  if(TARGET ${program})
    add_dependencies(${program} kl_bridge_extension)
  endif()
endforeach()

# For the bridge's end-to-end tests: that extension with what a compromised web process could do
# besides (tests/support/hostile_bridge_extension.cpp). Built beside the tests, never installed.
if(KL_TESTS)
  add_library(kl_hostile_bridge_extension MODULE tests/support/hostile_bridge_extension.cpp)
  target_include_directories(kl_hostile_bridge_extension PRIVATE "${KL_SOURCE_DIR}/src")
  target_link_libraries(kl_hostile_bridge_extension PRIVATE PkgConfig::WEBKIT_EXTENSION)
  set_target_properties(kl_hostile_bridge_extension PROPERTIES
    OUTPUT_NAME kl-hostile-bridge
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests"
    CXX_VISIBILITY_PRESET hidden
    COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${KL_WERROR}>:-Werror>"
    LINK_OPTIONS "")
endif()

if(KL_TESTS)
  kl_unit_test(gateway_test tests/unit/shell/gateway_test.cpp tests/unit/shell/window_state_test.cpp
               tests/unit/shell/window_state_files_test.cpp
               tests/unit/shell/gateway_fake_host_test.cpp tests/unit/shell/navigation_rule_test.cpp
               tests/unit/shell/opener_limit_test.cpp tests/unit/shell/argument_text_test.cpp
               tests/unit/shell/stopped_page_test.cpp tests/unit/shell/failed_load_page_test.cpp
               tests/unit/shell/page_requests_test.cpp LIBS kl_shell)
  # The start-up sequence on the fake host with in-memory services.
  kl_unit_test(start_up_test tests/unit/shell/start_up_test.cpp LIBS kl_shell)
  # The trusted servers' commands and secondary windows on the fake host.
  kl_unit_test(access_commands_test tests/unit/shell/access_commands_test.cpp LIBS kl_shell)
  kl_unit_test(secondary_windows_test tests/unit/shell/secondary_windows_test.cpp LIBS kl_shell)
  # The update window on the fake host.
  kl_unit_test(update_window_test tests/unit/shell/update_window_test.cpp LIBS kl_shell)

  # The real binary under Xvfb with openbox, a private session bus and a broker on 127.0.0.1.
  set(kl_e2e_tests bridge dialogs downloads editing leaving lifecycle navigation page_requests
                    placement process profile proxy reach sandbox secondary secondary_popups
                    services window)
  foreach(name IN LISTS kl_e2e_tests)
    add_test(NAME e2e.${name}
             COMMAND /usr/bin/python3 -m unittest -v test_${name}
             WORKING_DIRECTORY "${KL_SOURCE_DIR}/tests/e2e")
    set_tests_properties(e2e.${name} PROPERTIES
      TIMEOUT 300
      LABELS e2e
      ENVIRONMENT "KL_SHELL_BINARY=$<TARGET_FILE:kestia-lumetra>;KL_DEVTOOLS_SHELL=$<TARGET_FILE:kestia-lumetra-devtools>;KL_SOURCE_DIR=${KL_SOURCE_DIR};KL_E2E_OUT=${CMAKE_BINARY_DIR}/e2e;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
  # A broker's server whose certificate cannot be trusted, beside one signed by a test authority
  # that the system bundle holds in the test's own mount namespace (with-test-ca.sh, as root).
  add_test(NAME e2e.certificates
           COMMAND sh "${KL_SOURCE_DIR}/tests/support/with-test-ca.sh"
                   /usr/bin/python3 -m unittest -v test_certificates
           WORKING_DIRECTORY "${KL_SOURCE_DIR}/tests/e2e")
  set_tests_properties(e2e.certificates PROPERTIES
    TIMEOUT 300
    LABELS e2e
    SKIP_RETURN_CODE 77
    ENVIRONMENT "KL_SHELL_BINARY=$<TARGET_FILE:kestia-lumetra>;KL_SOURCE_DIR=${KL_SOURCE_DIR};KL_E2E_OUT=${CMAKE_BINARY_DIR}/e2e;PYTHONDONTWRITEBYTECODE=1")
  set_property(TEST e2e.bridge APPEND PROPERTY ENVIRONMENT
               "KL_HOSTILE_EXTENSION=$<TARGET_FILE:kl_hostile_bridge_extension>")
  if(TARGET kestia-lumetra-testkey)
    add_test(NAME e2e.access
             COMMAND /usr/bin/python3 -m unittest -v test_access
             WORKING_DIRECTORY "${KL_SOURCE_DIR}/tests/e2e")
    set_tests_properties(e2e.access PROPERTIES
      TIMEOUT 300
      LABELS e2e
      ENVIRONMENT "KL_TESTKEY_SHELL=$<TARGET_FILE:kestia-lumetra-testkey>;KL_TEST_KEY=${kl_test_key}/update.key;KL_SOURCE_DIR=${KL_SOURCE_DIR};KL_E2E_OUT=${CMAKE_BINARY_DIR}/e2e;PYTHONDONTWRITEBYTECODE=1")
  endif()
endif()

# Every C and C++ source of the project is formatted with the repository's .clang-format.
find_program(KL_CLANG_FORMAT clang-format)
if(KL_TESTS AND KL_CLANG_FORMAT)
  add_test(NAME format
           COMMAND sh -c "git ls-files '*.cpp' '*.h' '*.c' | xargs '${KL_CLANG_FORMAT}' --dry-run --Werror"
           WORKING_DIRECTORY "${KL_SOURCE_DIR}")
endif()

if(KL_TESTS)
  kl_unit_test(single_instance_unix_test tests/unit/platform/linux/single_instance_unix_test.cpp
               LIBS kl_linux)
  kl_unit_test(downloads_test tests/unit/shell/downloads_test.cpp LIBS kl_shell)
  kl_unit_test(content_rules_gtk_test tests/unit/platform/linux/content_rules_gtk_test.cpp
               tests/unit/platform/linux/content_filter_gtk_test.cpp LIBS kl_linux)
  kl_unit_test(curl_library_test tests/unit/platform/linux/curl_library_test.cpp LIBS kl_linux)
  kl_unit_test(spelling_gtk_test tests/unit/platform/linux/spelling_gtk_test.cpp LIBS kl_linux)
  kl_unit_test(worker_pool_test tests/unit/core/worker_pool_test.cpp LIBS kl_base)
  kl_unit_test(core_helpers_test tests/unit/core/small_file_test.cpp
               tests/unit/core/random_name_test.cpp LIBS kl_base)
  kl_unit_test(bridge_link_test tests/unit/platform/bridge_link_test.cpp LIBS kl_platform)
  # The rules the interfaces keep above their backends, with scripted backends.
  kl_unit_test(platform_rules_test tests/unit/platform/http_client_test.cpp
               tests/unit/platform/opener_test.cpp tests/unit/platform/credential_store_test.cpp
               LIBS kl_platform kl_base)
endif()
