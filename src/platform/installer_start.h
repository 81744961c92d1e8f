#pragma once
// Starting a downloaded installer the way the system's shell "opens" a program: the program, one
// command-line text (built by src/update/install.h), no working folder, the window shown
// normally. The process that asked does not wait for it. One backend per system that installs
// this way (windows/installer_start_windows.cpp).
#include <optional>
#include <string>

#include "core/result.h"

namespace kl {

// Fails with the system's words when the program could not be started.
[[nodiscard]] Result<void> open_program(const std::string& program, const std::string& arguments);

// The folder the SYSTEMROOT environment variable names; none when it is unset or empty.
[[nodiscard]] std::optional<std::string> system_root_folder();

}  // namespace kl
