# Tests of the reachability check, the start-up choice, the watch and connection_lost; the
# reachability benchmark.
if(KL_TESTS)
  kl_unit_test(reachability_test
    tests/unit/server/reachability_test.cpp
    tests/unit/server/proxy_route_test.cpp
    tests/unit/server/watch_test.cpp
    LIBS kl_decisions
  )
endif()

# Measuring 33 servers of which half never complete their connection: time against the 3.4 s
# bound and the thread count before and after.
add_executable(reach_bench bench/reach_bench.cpp)
target_link_libraries(reach_bench PRIVATE kl_decisions)
target_include_directories(reach_bench PRIVATE "${KL_SOURCE_DIR}/src" "${KL_SOURCE_DIR}/tests/unit")
