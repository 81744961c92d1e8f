# Benchmarks of the host.

# The engine's floor for bench/host_bench.py: a bare WebKitGTK window on one address.
add_executable(kl_minimal_webview bench/minimal_webview.c)
target_link_libraries(kl_minimal_webview PRIVATE PkgConfig::WEBKIT PkgConfig::GTK)
