# Script mode: writes OUT, a C++ source whose SYMBOL is a string_view over the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}"
  "#include <string_view>\n"
  "namespace kl::embedded {\n"
  "static const char data_${SYMBOL}[] = {${bytes} 0};\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}(data_${SYMBOL}, ${size});\n"
  "}\n")
