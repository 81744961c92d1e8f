/*
 * With no arguments the message is the directory, one bar and the NUL, and a bar inside any
 * argument is passed on unescaped.
 */
#include "platform/single_instance.h"

namespace kl {

std::string handover_message(const std::string& working_directory,
                             const std::vector<std::string>& arguments) {
  std::string message = working_directory + "|";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) message += '|';
    message += arguments[i];
  }
  message += '\0';
  return message;
}

}  // namespace kl
