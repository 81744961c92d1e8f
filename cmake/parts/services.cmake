# Tests of saved credentials, notices and device identity, and of their Linux backends against
# real desktop services.
if(KL_TESTS)
  kl_unit_test(credentials_test tests/unit/services/credentials_test.cpp LIBS kl_decisions)
  kl_unit_test(notices_test tests/unit/services/notices_test.cpp LIBS kl_decisions)
  kl_unit_test(device_identity_test tests/unit/services/device_identity_test.cpp LIBS kl_decisions)
  kl_unit_test(machine_info_linux_test tests/unit/platform/linux/machine_info_linux_test.cpp
               LIBS kl_linux kl_decisions)

  # Tests against real desktop services: every test (and the discovery) runs in its own private
  # session bus made by the wrapper, with only the services its options start.
  function(kl_services_bus_test name)
    cmake_parse_arguments(B "" "" "WRAPPER;SOURCES" ${ARGN})
    add_executable(${name} ${B_SOURCES} tests/unit/platform/linux/sanitizer_defaults.cpp)
    target_link_libraries(${name} PRIVATE kl_linux kl_decisions GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE KL_SOURCE_DIR="${KL_SOURCE_DIR}")
    target_include_directories(${name} PRIVATE "${KL_SOURCE_DIR}/src" "${KL_SOURCE_DIR}/tests/unit")
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "bash;${KL_SOURCE_DIR}/tests/support/with-session-bus.sh;${B_WRAPPER};--")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endfunction()

  add_test(NAME with_session_bus_wrapper
           COMMAND bash "${KL_SOURCE_DIR}/tests/support/with-session-bus-test.sh")
  set_tests_properties(with_session_bus_wrapper PROPERTIES TIMEOUT 120)

  kl_services_bus_test(secret_store_test WRAPPER --keyring
                       SOURCES tests/unit/platform/linux/secret_store_test.cpp)
  kl_services_bus_test(notifier_dbus_test WRAPPER --notifications
                       SOURCES tests/unit/platform/linux/notifier_dbus_test.cpp)
  kl_services_bus_test(services_without_desktop_test
                       SOURCES tests/unit/platform/linux/services_without_desktop_test.cpp)
endif()

if(KL_FUZZ)
  add_executable(stored_form_fuzz fuzz/stored_form_fuzz.cpp)
  target_link_libraries(stored_form_fuzz PRIVATE kl_decisions nlohmann_json::nlohmann_json)
  target_include_directories(stored_form_fuzz PRIVATE "${KL_SOURCE_DIR}/src")
  target_compile_options(stored_form_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(stored_form_fuzz PRIVATE -fsanitize=fuzzer)
endif()
