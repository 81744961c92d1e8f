#pragma once
// The labels of the shell's own windows, as pages read them (currentWindow().label) and the
// permission sets name them. Secondary windows are "extra-{n}" (secondary_windows.cpp).
namespace kl {

inline constexpr char kMainWindow[] = "main";
inline constexpr char kUpdateWindow[] = "update";

}  // namespace kl
