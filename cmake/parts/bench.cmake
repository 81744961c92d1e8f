# Benchmarks of the host.

# The engine's floor for bench/host_bench.py: a bare WebKitGTK window on one address.
add_executable(kl_minimal_webview bench/minimal_webview.c)
target_link_libraries(kl_minimal_webview PRIVATE PkgConfig::WEBKIT PkgConfig::GTK)

# `access_points` over 33 trusted servers, half never answering (printed by bench/access_bench.py
# beside the memory one secondary window adds).
add_executable(access_points_bench bench/access_points_bench.cpp)
target_link_libraries(access_points_bench PRIVATE kl_decisions nlohmann_json::nlohmann_json)
target_include_directories(access_points_bench PRIVATE "${KL_SOURCE_DIR}/src"
                                                       "${KL_SOURCE_DIR}/tests/unit")
