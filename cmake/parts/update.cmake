# Tests, fuzz targets and benchmarks of the self-update.
if(KL_TESTS)
  kl_unit_test(update_test
    tests/unit/update/version_test.cpp
    tests/unit/update/date_time_test.cpp
    tests/unit/update/manifest_test.cpp
    tests/unit/update/check_test.cpp
    tests/unit/update/record_test.cpp
    tests/unit/update/install_test.cpp
    tests/unit/update/offered_test.cpp
    LIBS kl_decisions
  )
  # Package forms read from real archives made at test time (python's zipfile, dpkg-deb).
  kl_unit_test(update_package_test tests/unit/update/package_form_test.cpp LIBS kl_decisions)

  # The updater against real web servers on 127.0.0.1, over https with a test authority that
  # the system bundle holds in the test's own mount namespace (with-test-ca.sh, as root).
  add_executable(updater_test tests/unit/update/updater_test.cpp)
  target_link_libraries(updater_test PRIVATE kl_decisions GTest::gtest GTest::gtest_main)
  target_compile_definitions(updater_test PRIVATE KL_SOURCE_DIR="${KL_SOURCE_DIR}")
  target_include_directories(updater_test PRIVATE "${KL_SOURCE_DIR}/src" "${KL_SOURCE_DIR}/tests/unit"
                                                  "${KL_SOURCE_DIR}/tests/support")
  set_target_properties(updater_test PROPERTIES CROSSCOMPILING_EMULATOR
    "sh;${KL_SOURCE_DIR}/tests/support/with-test-ca.sh")
  gtest_discover_tests(updater_test DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

  # The update end to end: the test-key link of the program (cmake/parts/host.cmake: a key pair
  # made at build time, its update key embedded, nothing at run time replaces it) under Xvfb,
  # trusting a test authority in its own mount namespace, with a stand-in for the package
  # installer's authorisation agent. The test signs with the secret half of that key.
  find_program(KL_MINISIGN minisign)
  if(KL_MINISIGN)
    add_test(NAME e2e.update
             COMMAND sh "${KL_SOURCE_DIR}/tests/support/with-test-ca.sh"
                     /usr/bin/python3 -m unittest -v test_update
             WORKING_DIRECTORY "${KL_SOURCE_DIR}/tests/e2e")
    set_tests_properties(e2e.update PROPERTIES
      TIMEOUT 400
      LABELS e2e
      SKIP_RETURN_CODE 77
      ENVIRONMENT "KL_TESTKEY_SHELL=$<TARGET_FILE:kestia-lumetra-testkey>;KL_TEST_KEY=${CMAKE_BINARY_DIR}/test-key/update.key;KL_SOURCE_DIR=${KL_SOURCE_DIR};KL_E2E_OUT=${CMAKE_BINARY_DIR}/e2e;PYTHONDONTWRITEBYTECODE=1")
  endif()
endif()

# bench/update_bench.py: the shell's download and signature check of one package, alone.
add_executable(kl-update-download bench/update_download.cpp)
target_link_libraries(kl-update-download PRIVATE kl_decisions)
target_include_directories(kl-update-download PRIVATE "${KL_SOURCE_DIR}/src")

if(KL_FUZZ)
  # Reads manifests; whatever reads must give a normalised version that parses to itself.
  add_executable(manifest_fuzz fuzz/manifest_fuzz.cpp src/update/check.cpp src/update/date_time.cpp
                               src/update/manifest.cpp src/update/record.cpp
                               src/update/version.cpp src/core/url.cpp src/core/url_host.cpp
                               src/core/base64.cpp src/core/text.cpp)
  target_include_directories(manifest_fuzz PRIVATE "${KL_SOURCE_DIR}/src")
  target_link_libraries(manifest_fuzz PRIVATE ICU::uc nlohmann_json::nlohmann_json)
  target_compile_options(manifest_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(manifest_fuzz PRIVATE -fsanitize=fuzzer)
endif()
