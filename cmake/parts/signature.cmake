# Tests and fuzz targets of the signature check and the access-point list reader, and of the
# kept list built on them.
if(KL_TESTS)
  kl_unit_test(signature_test
    tests/unit/core/signature_test.cpp
    tests/unit/server/access_list_test.cpp
    LIBS kl_decisions
  )
  kl_unit_test(access_points_test tests/unit/server/access_points_test.cpp LIBS kl_decisions)
endif()

if(KL_FUZZ)
  # The sources are compiled into each target so that the fuzzer sees their coverage.
  add_executable(minisign_fuzz fuzz/minisign_fuzz.cpp src/core/signature.cpp
                               src/core/base64.cpp src/core/text.cpp)
  target_include_directories(minisign_fuzz PRIVATE "${KL_SOURCE_DIR}/src")
  target_link_libraries(minisign_fuzz PRIVATE PkgConfig::SODIUM nlohmann_json::nlohmann_json)
  target_compile_options(minisign_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(minisign_fuzz PRIVATE -fsanitize=fuzzer)

  add_executable(access_list_fuzz fuzz/access_list_fuzz.cpp src/server/access_list.cpp
                                  src/core/signature.cpp src/core/url.cpp
                                  src/core/url_host.cpp src/core/base64.cpp src/core/text.cpp)
  target_include_directories(access_list_fuzz PRIVATE "${KL_SOURCE_DIR}/src")
  target_link_libraries(access_list_fuzz PRIVATE PkgConfig::SODIUM ICU::uc
                                                 nlohmann_json::nlohmann_json)
  target_compile_options(access_list_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(access_list_fuzz PRIVATE -fsanitize=fuzzer)
endif()
