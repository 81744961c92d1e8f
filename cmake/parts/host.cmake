# The desktop host: platform layer, start-up, windows, gateway, the executable.
target_sources(kl_core PRIVATE
  src/core/worker_pool.cpp
  src/platform/bridge_call.cpp
  src/platform/local_pages.cpp
  src/platform/opener.cpp
  src/platform/single_instance.cpp
  src/platform/window.cpp
  src/shell/argument_text.cpp
  src/shell/commands.cpp
  src/shell/downloads.cpp
  src/shell/early_start.cpp
  src/shell/gateway.cpp
  src/shell/navigation_rule.cpp
  src/shell/permissions.cpp
  src/shell/process_restart.cpp
  src/shell/shell.cpp
  src/shell/window_state.cpp
)
kl_embed(kl_core terminal_capability_json "${KL_SOURCE_DIR}/capabilities/terminal.json")
kl_embed(kl_core update_capability_json "${KL_SOURCE_DIR}/capabilities/update.json")
kl_embed(kl_core bridge_js "${KL_SOURCE_DIR}/src/scripts/bridge.js")

target_sources(kl_platform PRIVATE
  src/platform/linux/bridge_gtk.cpp
  src/platform/linux/downloads_gtk.cpp
  src/platform/linux/host_gtk.cpp
  src/platform/linux/navigation_gtk.cpp
  src/platform/linux/opener_gio.cpp
  src/platform/linux/services_linux.cpp
  src/platform/linux/single_instance_unix.cpp
  src/platform/linux/window_gtk.cpp
)
kl_embed(kl_platform bridge_relay_js "${KL_SOURCE_DIR}/src/platform/linux/bridge_relay.js")

add_executable(kestia-lumetra src/main.cpp)
target_link_libraries(kestia-lumetra PRIVATE kl_platform kl_core)

if(KL_TESTS)
  kl_unit_test(gateway_test tests/unit/shell/gateway_test.cpp tests/unit/shell/window_state_test.cpp
               tests/unit/shell/argument_text_test.cpp tests/unit/shell/process_restart_test.cpp
               tests/unit/shell/gateway_fake_host_test.cpp tests/unit/shell/navigation_rule_test.cpp)
  # The start-up sequence on the fake host with in-memory services.
  kl_unit_test(start_up_test tests/unit/shell/start_up_test.cpp)

  # The real binary under Xvfb with openbox, a private session bus and a broker on 127.0.0.1.
  set(kl_e2e_tests bridge downloads lifecycle process reach services window)
  foreach(name IN LISTS kl_e2e_tests)
    add_test(NAME e2e.${name}
             COMMAND /usr/bin/python3 -m unittest -v test_${name}
             WORKING_DIRECTORY "${KL_SOURCE_DIR}/tests/e2e")
    set_tests_properties(e2e.${name} PROPERTIES
      TIMEOUT 300
      LABELS e2e
      ENVIRONMENT "KL_SHELL_BINARY=$<TARGET_FILE:kestia-lumetra>;KL_SOURCE_DIR=${KL_SOURCE_DIR};KL_E2E_OUT=${CMAKE_BINARY_DIR}/e2e;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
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
               LIBS kl_platform)
  kl_unit_test(downloads_test tests/unit/shell/downloads_test.cpp)
  kl_unit_test(worker_pool_test tests/unit/core/worker_pool_test.cpp)
endif()
