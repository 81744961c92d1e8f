# Sources and tests of this area.
# Reachability check, measuring and choosing, the start-up choice, the watch, connection_lost.
target_sources(kl_core PRIVATE
  src/server/connection_lost.cpp
  src/server/measure.cpp
  src/server/reachability_probe.cpp
  src/server/startup_choice.cpp
  src/server/watch.cpp
)
# The system's side of the check (sockets), Linux backend.
target_sources(kl_core PRIVATE
  src/platform/linux/tcp_probe_posix.cpp
)
# The system's proxy settings: GIO's proxy resolver.
target_link_libraries(kl_core PUBLIC PkgConfig::GIO)

if(KL_TESTS)
  kl_unit_test(reachability_test
    tests/unit/server/reachability_test.cpp
    tests/unit/server/proxy_route_test.cpp
    tests/unit/server/watch_test.cpp
  )
endif()

# Measuring 33 servers of which half never complete their connection: time against the 3.4 s
# bound and the thread count before and after.
add_executable(reach_bench bench/reach_bench.cpp)
target_link_libraries(reach_bench PRIVATE kl_core)
target_include_directories(reach_bench PRIVATE "${KL_SOURCE_DIR}/tests/unit")
