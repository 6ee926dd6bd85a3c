# Reviewed data files that the back end reads are compiled in as string constants, so the
# program never reads them at run time and a changed file changes the object's hash (the
# compiler cache sees the content, which an .incbin of the file would hide from it):
#   src/tools/tool_catalog.json            the tools the application offers to engines
#   src/engines/hosted/claude-models.json  the Claude models the engines offer
# qir_embed_text(<file> <namespace> <constant> <delimiter> <generated .cpp>) writes
# `extern const std::string_view <constant>` into namespace qir::<namespace>; the delimiter
# of the raw string may be at most 16 characters long.
function(qir_embed_text file namespace constant delimiter generated)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} QIR_EMBEDDED_TEXT)
  string(FIND "${QIR_EMBEDDED_TEXT}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw-string delimiter )${delimiter}\"")
  endif()
  file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${file})
  set(QIR_EMBEDDED_SHOWN ${shown})
  set(QIR_EMBEDDED_NAMESPACE ${namespace})
  set(QIR_EMBEDDED_CONSTANT ${constant})
  set(QIR_EMBEDDED_DELIMITER ${delimiter})
  file(CONFIGURE OUTPUT ${generated} CONTENT
"// Generated from @QIR_EMBEDDED_SHOWN@; edit that file instead.
#include <string_view>

namespace qir::@QIR_EMBEDDED_NAMESPACE@ {
extern const std::string_view @QIR_EMBEDDED_CONSTANT@;
const std::string_view @QIR_EMBEDDED_CONSTANT@ = R\"@QIR_EMBEDDED_DELIMITER@(@QIR_EMBEDDED_TEXT@)@QIR_EMBEDDED_DELIMITER@\";
}  // namespace qir::@QIR_EMBEDDED_NAMESPACE@
" @ONLY)
endfunction()

qir_embed_text(${CMAKE_SOURCE_DIR}/src/tools/tool_catalog.json builtin_catalog CATALOG_JSON qir_tool_catalog
  ${QIR_GENERATED_DIR}/tool_catalog_data.cpp)
qir_embed_text(${CMAKE_SOURCE_DIR}/src/engines/hosted/claude-models.json claude_models CATALOG_JSON qir_claude_json
  ${QIR_GENERATED_DIR}/claude_models_data.cpp)
# Part of the subsystem layer, whose tools/ and engines/ folders read them; compiled on their
# own so that the large constants do not ride along in a unity batch.
set(QIR_TOOL_CATALOG_SOURCES ${QIR_GENERATED_DIR}/tool_catalog_data.cpp ${QIR_GENERATED_DIR}/claude_models_data.cpp)
