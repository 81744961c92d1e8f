// Writes to standard output the bytes the shell saves for an HTML statement export whose content
// (UTF-8) comes on standard input, so that the page tests can open the shell's real output in a
// browser from its file.
//
//   kl-export-html < content.html > export.html
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "services/exports.h"

int main() {
  std::ios::sync_with_stdio(false);
  const std::string content((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
  for (const std::string_view piece : kl::html_export_pieces(content))
    std::fwrite(piece.data(), 1, piece.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
