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

# kl_embed_all(<target> <symbol> <file> [<symbol> <file> ...]): kl_embed for each pair.
function(kl_embed_all target)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} symbol)
    list(GET pairs ${j} file)
    kl_embed(${target} ${symbol} "${file}")
  endforeach()
endfunction()
