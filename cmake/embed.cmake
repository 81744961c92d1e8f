# Turns files into C++ sources holding their bytes, so that the shipped program carries its
# pages, scripts, permission sets and configuration without reading them from disk.
#
# kl_embed(<target> <symbol> <file>) adds a generated source defining
#   extern const std::string_view <symbol>;
function(kl_embed target symbol file)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P "${KL_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" "${KL_SOURCE_DIR}/cmake/embed_file.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
