# Benchmarks of the host.
