#pragma once
// The names the shell gives files it saves for the trader (exports, downloads): what a name a page
// offers keeps, and the first free numbered form of a name that is taken.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kl {

// The highest number a taken name is tried with: "name (999).ext".
inline constexpr int kLastNameNumber = 999;

// The name's letters, digits, "-", "." and "_", without leading full stops: nothing that names
// another folder, hides the file or means something to a shell. May come out empty.
[[nodiscard]] std::string kept_name_characters(std::string_view name);

// Whether Windows keeps the name for a device: CON, PRN, AUX, NUL, COM1 to COM9 or LPT1 to LPT9, in
// any letter case, before its first full stop, whatever follows ("nul.tar.gz" too). Windows opens
// the device for such a name in any folder, so no saved file takes one, on either system.
[[nodiscard]] bool is_device_name(std::string_view name);

// "{stem} ({number}).{extension}", split at the last full stop; a name with no full stop after
// its first character gets the number at its end ("notes (2)", ".profile (2)").
[[nodiscard]] std::string numbered_name(std::string_view name, int number);

// Gives the complete file `temporary`, in `folder`, the name `name` or else the first free
// numbered form of it, never replacing a file, and makes the name durable. Answers the file's
// path. Fails with the system's words, or "every name up to {name (999)} is taken"; the temporary
// file is then removed.
[[nodiscard]] Result<std::filesystem::path> name_complete_file(
    const std::filesystem::path& temporary, const std::filesystem::path& folder,
    const std::string& name);

}  // namespace kl
