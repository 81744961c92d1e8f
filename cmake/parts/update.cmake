# Tests and fuzz targets of the update decisions.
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
endif()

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
