#pragma once
// The process's standard error stream, the sink of the log (log.h). Part of the base: the logger
// stands on it. One backend per system (platform/<os>/standard_error_*.cpp), linked with the base.
#include <string_view>

namespace kl {

// Writes the bytes in as few writes as the system allows (one for a log line), so that lines
// from several threads never interleave. A stream that cannot be written loses the text: there
// is nowhere else to report it.
void write_standard_error(std::string_view text);

}  // namespace kl
