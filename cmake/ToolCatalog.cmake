# The tools the application offers to engines are one reviewed data file,
# src/tools/tool_catalog.json. Its text is compiled in as a string constant, so the
# program never reads it at run time and a changed file changes the object's hash (the
# compiler cache sees the content, which an .incbin of the file would hide from it).
set(QIR_TOOL_CATALOG ${CMAKE_SOURCE_DIR}/src/tools/tool_catalog.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QIR_TOOL_CATALOG})
file(READ ${QIR_TOOL_CATALOG} QIR_TOOL_CATALOG_TEXT)
string(FIND "${QIR_TOOL_CATALOG_TEXT}" ")qir_tool_catalog\"" QIR_TOOL_CATALOG_CLASH)
if(NOT QIR_TOOL_CATALOG_CLASH EQUAL -1)
  message(FATAL_ERROR "src/tools/tool_catalog.json holds the raw-string delimiter )qir_tool_catalog\"")
endif()
file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/tool_catalog_data.cpp CONTENT
"// Generated from src/tools/tool_catalog.json; edit that file instead.
#include <string_view>

namespace qir::builtin_catalog {
extern const std::string_view CATALOG_JSON;
const std::string_view CATALOG_JSON = R\"qir_tool_catalog(@QIR_TOOL_CATALOG_TEXT@)qir_tool_catalog\";
}  // namespace qir::builtin_catalog
" @ONLY)
# Part of the subsystem layer, whose tools/ folder reads it; compiled on its own so that the
# large constant does not ride along in a unity batch.
set(QIR_TOOL_CATALOG_SOURCES ${QIR_GENERATED_DIR}/tool_catalog_data.cpp)
