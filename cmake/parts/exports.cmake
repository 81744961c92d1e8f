# Tests of statement exports, strict base64 and the XDG folders; the exports benchmark.
if(KL_TESTS)
  kl_unit_test(base64_test tests/unit/core/base64_test.cpp LIBS kl_base)
  kl_unit_test(exports_test tests/unit/services/exports_test.cpp
               tests/unit/services/file_names_test.cpp LIBS kl_decisions)
  kl_unit_test(known_folders_xdg_test tests/unit/platform/linux/known_folders_xdg_test.cpp
               LIBS kl_linux)
  kl_unit_test(files_posix_test tests/unit/platform/linux/files_posix_test.cpp LIBS kl_platform)

  # A full disk, made real: the wrapper mounts a 1 MiB tmpfs in a mount namespace of its own and
  # runs these tests against it. Not discovered one by one: outside the wrapper they cannot run.
  add_executable(exports_full_disk_test tests/unit/services/exports_full_disk_test.cpp)
  target_link_libraries(exports_full_disk_test PRIVATE kl_decisions GTest::gtest GTest::gtest_main)
  target_include_directories(exports_full_disk_test PRIVATE "${KL_SOURCE_DIR}/src"
                                                            "${KL_SOURCE_DIR}/tests/unit")
  add_test(NAME exports_full_disk
           COMMAND sh "${KL_SOURCE_DIR}/tests/unit/services/small_disk.sh"
                   "$<TARGET_FILE:exports_full_disk_test>")
  set_tests_properties(exports_full_disk PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

if(KL_FUZZ)
  add_executable(base64_fuzz fuzz/base64_fuzz.cpp src/core/base64.cpp)
  target_include_directories(base64_fuzz PRIVATE "${KL_SOURCE_DIR}/src")
  target_compile_options(base64_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(base64_fuzz PRIVATE -fsanitize=fuzzer)
endif()

# Export work against cp, and memory growth per export; prints ratios.
add_executable(exports_bench bench/exports_bench.cpp)
target_link_libraries(exports_bench PRIVATE kl_decisions)
target_include_directories(exports_bench PRIVATE "${KL_SOURCE_DIR}/src")
