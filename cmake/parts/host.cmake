# Tests of the gateway, the start-up sequence and the host: units on the fake host, and the real
# binary end to end.
if(KL_TESTS)
  kl_unit_test(gateway_test tests/unit/shell/gateway_test.cpp tests/unit/shell/window_state_test.cpp
               tests/unit/shell/gateway_fake_host_test.cpp tests/unit/shell/navigation_rule_test.cpp)
  # The start-up sequence on the fake host with in-memory services.
  kl_unit_test(start_up_test tests/unit/shell/start_up_test.cpp)
  # The update window on the fake host.
  kl_unit_test(update_window_test tests/unit/shell/update_window_test.cpp)

  # The real binary under Xvfb with openbox, a private session bus and a broker on 127.0.0.1.
  set(kl_e2e_tests bridge downloads lifecycle reach services window)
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
endif()
