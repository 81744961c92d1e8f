#pragma once
// Random letters and digits for names that must not be taken: the hidden files a whole write goes
// to, the temporary names of downloads, the installer's folder.
#include <cstddef>
#include <string>

namespace kl {

// `length` characters of "0-9a-z", drawn from the system's random source. Uniqueness comes from
// creating the file or folder exclusively; randomness only spares retries, so where the system
// has no random source to give, the clock will do.
[[nodiscard]] std::string random_name_suffix(std::size_t length);

}  // namespace kl
