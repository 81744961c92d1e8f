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
  )
  # Package forms read from real archives made at test time (python's zipfile, dpkg-deb).
  kl_unit_test(update_package_test tests/unit/update/package_form_test.cpp LIBS kl_platform)

  # The updater against real web servers on 127.0.0.1, over https with a test authority that
  # the system bundle holds in the test's own mount namespace (with-test-ca.sh, as root).
  add_executable(updater_test tests/unit/update/updater_test.cpp)
  target_link_libraries(updater_test PRIVATE kl_platform kl_core GTest::gtest GTest::gtest_main)
  target_compile_definitions(updater_test PRIVATE KL_SOURCE_DIR="${KL_SOURCE_DIR}")
  target_include_directories(updater_test PRIVATE "${KL_SOURCE_DIR}/tests/unit")
  set_target_properties(updater_test PROPERTIES CROSSCOMPILING_EMULATOR
    "sh;${KL_SOURCE_DIR}/tests/support/with-test-ca.sh")
  gtest_discover_tests(updater_test DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

  # A second link of the program for the end-to-end tests of the self-update: the same objects
  # with another embedded configuration, whose update key is the test key in
  # tests/e2e/update-key. Its own configuration object comes first, so the library's is never
  # linked in. Test-only: not installed, not packaged, no switch in the program.
  file(READ "${KL_SOURCE_DIR}/tests/e2e/update-key/pubkey.base64" kl_test_pubkey)
  string(STRIP "${kl_test_pubkey}" kl_test_pubkey)
  string(JSON kl_test_config SET "${kl_config}" plugins updater pubkey "\"${kl_test_pubkey}\"")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/generated/test-key/config.json"
       CONTENT "${kl_test_config}")
  set(kl_test_config_source "${CMAKE_BINARY_DIR}/embedded/test-key/config_json.cpp")
  add_custom_command(
    OUTPUT "${kl_test_config_source}"
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_BINARY_DIR}/generated/test-key/config.json
            -DOUT=${kl_test_config_source} -DSYMBOL=config_json
            -P "${KL_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${CMAKE_BINARY_DIR}/generated/test-key/config.json"
            "${KL_SOURCE_DIR}/cmake/embed_file.cmake"
    VERBATIM)
  add_executable(kestia-lumetra-test-key src/main.cpp "${kl_test_config_source}")
  target_link_libraries(kestia-lumetra-test-key PRIVATE kl_platform kl_core)

  # The update end to end: that link under Xvfb, trusting a test authority in its own mount
  # namespace, with a stand-in for the package installer's authorisation agent.
  add_test(NAME e2e.update
           COMMAND sh "${KL_SOURCE_DIR}/tests/support/with-test-ca.sh"
                   /usr/bin/python3 -m unittest -v test_update
           WORKING_DIRECTORY "${KL_SOURCE_DIR}/tests/e2e")
  set_tests_properties(e2e.update PROPERTIES
    TIMEOUT 400
    LABELS e2e
    SKIP_RETURN_CODE 77
    ENVIRONMENT "KL_SHELL_TEST_KEY_BINARY=$<TARGET_FILE:kestia-lumetra-test-key>;KL_SOURCE_DIR=${KL_SOURCE_DIR};KL_E2E_OUT=${CMAKE_BINARY_DIR}/e2e;PYTHONDONTWRITEBYTECODE=1")
endif()

# bench/update_bench.py: the shell's download and signature check of one package, alone.
add_executable(kl-update-download bench/update_download.cpp)
target_link_libraries(kl-update-download PRIVATE kl_platform kl_core)

if(KL_FUZZ)
  # Reads manifests; whatever reads must give a normalised version that parses to itself.
  add_executable(manifest_fuzz fuzz/manifest_fuzz.cpp src/update/check.cpp src/update/date_time.cpp
                               src/update/manifest.cpp src/update/record.cpp
                               src/update/version.cpp src/server/url.cpp src/server/url_host.cpp
                               src/core/base64.cpp src/core/text.cpp)
  target_include_directories(manifest_fuzz PRIVATE "${KL_SOURCE_DIR}/src")
  target_link_libraries(manifest_fuzz PRIVATE ICU::uc nlohmann_json::nlohmann_json)
  target_compile_options(manifest_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(manifest_fuzz PRIVATE -fsanitize=fuzzer)
endif()
