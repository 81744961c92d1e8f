# The desktop host: platform layer, start-up, windows, gateway, the executable.
target_sources(kl_core PRIVATE
  src/platform/opener.cpp
)
target_sources(kl_platform PRIVATE
  src/platform/linux/opener_gio.cpp
)
