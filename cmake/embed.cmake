# rovel_embed(target dir files...) makes a static library that holds each file as a byte array,
# looked up by its relative path through embeddedFile() (src/core/embedded.hpp).
function(rovel_embed target dir)
  set(out "${CMAKE_BINARY_DIR}/embedded_${target}.cpp")
  set(inputs)
  foreach(f ${ARGN})
    list(APPEND inputs "${dir}/${f}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DDIR=${dir} "-DFILES=${ARGN}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding web files"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
