# Tests and fuzz targets of the URL parser and the server address.
if(KL_TESTS)
  kl_unit_test(url_conformance_test tests/unit/core/url_conformance_test.cpp LIBS kl_base)
  kl_unit_test(url_test tests/unit/core/url_test.cpp tests/unit/server/server_address_test.cpp
               tests/support/reserved_memory_posix.cpp LIBS kl_decisions)
  target_include_directories(url_test PRIVATE "${KL_SOURCE_DIR}/tests/support")
endif()

if(KL_FUZZ)
  # Parse, and parse the serialisation again: run with the conformance inputs as seeds.
  add_executable(url_fuzz fuzz/url_fuzz.cpp src/core/url.cpp src/core/url_host.cpp
                          src/platform/linux/idna_icu.cpp src/core/text.cpp)
  target_include_directories(url_fuzz PRIVATE "${KL_SOURCE_DIR}/src")
  target_link_libraries(url_fuzz PRIVATE ICU::uc nlohmann_json::nlohmann_json)
  target_compile_options(url_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(url_fuzz PRIVATE -fsanitize=fuzzer)
endif()
