# The command list in src/commands.json is shared with the interface; the back end
# compiles it into a fixed table (one X-macro line per command). Each folder with built
# commands binds them in its own commands.cpp; the folders are found here, so adding a
# command touches only its folder and commands.json.
set(QIR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QIR_GENERATED_DIR})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/commands.json)
file(READ ${CMAKE_SOURCE_DIR}/src/commands.json QIR_COMMANDS_JSON)
string(JSON QIR_COMMAND_COUNT LENGTH "${QIR_COMMANDS_JSON}")
math(EXPR QIR_COMMAND_LAST "${QIR_COMMAND_COUNT} - 1")
set(QIR_COMMAND_LINES "")
# Each GET parses the whole text again: one GET a command takes out its entry, and its fields
# are read from that (four GETs a command into the whole list took two seconds of each configure).
foreach(i RANGE ${QIR_COMMAND_LAST})
  string(JSON entry GET "${QIR_COMMANDS_JSON}" ${i})
  string(JSON name GET "${entry}" name)
  string(JSON kind GET "${entry}" kind)
  string(JSON subsystem GET "${entry}" subsystem)
  string(JSON folder GET "${entry}" folder)
  string(APPEND QIR_COMMAND_LINES "QIR_COMMAND(${name}, ${kind}, ${subsystem}, ${folder})\n")
endforeach()
file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/command_list.inc CONTENT "${QIR_COMMAND_LINES}")

file(GLOB QIR_COMMAND_TABLES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*/commands.cpp)
set(QIR_FOLDER_LINES "")
set(QIR_FOLDER_DECLARATIONS "")
foreach(table ${QIR_COMMAND_TABLES})
  get_filename_component(dir ${table} DIRECTORY)
  get_filename_component(folder ${dir} NAME)
  string(APPEND QIR_FOLDER_LINES "QIR_COMMAND_FOLDER(${folder})\n")
  string(APPEND QIR_FOLDER_DECLARATIONS "namespace qir::${folder} { shell::CommandBindings command_bindings(); }\n")
endforeach()
file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/command_folders.inc CONTENT "${QIR_FOLDER_LINES}")
file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/command_folders.hpp CONTENT
  "#pragma once\n#include \"shell/command_binding.hpp\"\n${QIR_FOLDER_DECLARATIONS}")
