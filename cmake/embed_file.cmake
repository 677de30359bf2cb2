# Writes a C++ source that holds a file's bytes, at configure time:
#   embed_file(INPUT OUTPUT NAMESPACE FUNCTION) defines `std::string_view NAMESPACE::FUNCTION()`.
function(embed_file input output namespace function)
  file(READ "${input}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(WRITE "${output}" "// Generated from ${input}; do not edit.\n#include <string_view>\n"
    "namespace ${namespace} {\nnamespace { constexpr char kBytes[] = {${bytes}}; }\n"
    "std::string_view ${function}() { return {kBytes, sizeof kBytes}; }\n}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
endfunction()
