#pragma once
// What the backends name the application by, handed to their factories.
#include <string>

namespace kl {

// From the built-in configuration: the identifier ("com.platform.terminal": the data folder, the
// credential schema, the window class) and the product name ("Kestia Lumetra": notices,
// credential labels).
struct AppNames {
  std::string identifier;
  std::string product_name;
};

}  // namespace kl
