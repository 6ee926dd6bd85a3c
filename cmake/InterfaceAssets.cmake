# The web interface (ui/) is built with npm and packed into the executable:
# scripts/embed-assets.mjs compresses every file of the build into one blob, which an
# assembly file pulls in with .incbin (no giant C arrays, so compiling stays quick), and
# writes the lookup table as an include file for src/shell/assets.cpp.
#
# Run with -P, this file is the build-time check that the npm packages are installed.
if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${QIR_UI_DIR}/node_modules/.package-lock.json")
    message(FATAL_ERROR
      "The interface's npm packages are not installed (${QIR_UI_DIR}/node_modules is missing).\n"
      "Run scripts/setup.sh, then build again.")
  endif()
  return()
endif()

set(QIR_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QIR_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
if(NOT DEFINED QIR_GENERATED_DIR)
  set(QIR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
endif()
file(MAKE_DIRECTORY ${QIR_GENERATED_DIR})

find_program(QIR_NODE node)
find_program(QIR_NPM npm)
if(NOT QIR_NODE OR NOT QIR_NPM)
  message(FATAL_ERROR "Node.js and npm are needed to build the interface; run scripts/setup.sh first")
endif()
execute_process(COMMAND ${QIR_NODE} --version OUTPUT_VARIABLE QIR_NODE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^v" "" QIR_NODE_VERSION "${QIR_NODE_VERSION}")
if(QIR_NODE_VERSION VERSION_LESS 20.19)
  message(FATAL_ERROR "Node.js ${QIR_NODE_VERSION} is too old to build the interface (20.19 or newer needed)")
endif()
if(NOT EXISTS ${QIR_UI_DIR}/node_modules/.package-lock.json)
  message(WARNING "ui/node_modules is missing: run scripts/setup.sh before building")
endif()

# Everything the interface build reads. The generated command list (ui/src/generated) is
# the build's own output, made from src/commands.json, which is listed instead.
file(GLOB_RECURSE QIR_UI_INPUTS CONFIGURE_DEPENDS
  ${QIR_UI_DIR}/src/*
  ${QIR_UI_DIR}/public/*
  ${QIR_UI_DIR}/scripts/*)
list(FILTER QIR_UI_INPUTS EXCLUDE REGEX "/ui/src/generated/")
list(APPEND QIR_UI_INPUTS
  ${QIR_UI_DIR}/index.html
  ${QIR_UI_DIR}/package.json
  ${QIR_UI_DIR}/package-lock.json
  ${QIR_UI_DIR}/vite.config.ts
  ${QIR_UI_DIR}/tsconfig.json
  ${CMAKE_SOURCE_DIR}/src/commands.json
  ${CMAKE_SOURCE_DIR}/scripts/embed-assets.mjs)

# The test build bundles without the type check: the `ui` test below checks the same sources
# with the tests' own, and the check was four fifths of the interface build's processor time.
# The application's build keeps it.
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  set(QIR_UI_BUILD_SCRIPT bundle)
else()
  set(QIR_UI_BUILD_SCRIPT build)
endif()

set(QIR_ASSETS_BLOB ${QIR_GENERATED_DIR}/interface_assets.bin)
set(QIR_ASSETS_TABLE ${QIR_GENERATED_DIR}/interface_assets.inc)
set(QIR_ASSETS_ASM ${QIR_GENERATED_DIR}/interface_assets.S)
set(QIR_ASSETS_STAMP ${QIR_GENERATED_DIR}/interface_assets.stamp)

# The embed step rewrites the blob, table and assembly file only when they change
# (Ninja's restat then spares the compile); the stamp always records the run.
add_custom_command(
  OUTPUT ${QIR_ASSETS_STAMP} ${QIR_ASSETS_BLOB} ${QIR_ASSETS_TABLE} ${QIR_ASSETS_ASM}
  COMMAND ${CMAKE_COMMAND} -DQIR_UI_DIR=${QIR_UI_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/InterfaceAssets.cmake
  COMMAND ${QIR_NPM} run --silent ${QIR_UI_BUILD_SCRIPT} -- --outDir ${QIR_UI_DIST} --emptyOutDir --logLevel warn
  COMMAND ${QIR_NODE} ${CMAKE_SOURCE_DIR}/scripts/embed-assets.mjs ${QIR_UI_DIST} ${QIR_GENERATED_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${QIR_ASSETS_STAMP}
  DEPENDS ${QIR_UI_INPUTS}
  WORKING_DIRECTORY ${QIR_UI_DIR}
  COMMENT "Building and embedding the interface"
  VERBATIM)
add_custom_target(qir_interface_assets DEPENDS ${QIR_ASSETS_STAMP})

set_source_files_properties(${QIR_ASSETS_ASM} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${QIR_ASSETS_BLOB})
set_source_files_properties(${QIR_ASSETS_TABLE} PROPERTIES GENERATED TRUE HEADER_FILE_ONLY TRUE)
set(QIR_GENERATED_SOURCES ${QIR_ASSETS_ASM} ${QIR_ASSETS_TABLE})

# The interface's own unit tests (bridge protocol parsing and its client against a
# loopback server) run under CTest beside the C++ suites.
# The type check and the test files' transforms take a minute of CPU or more: on two processors
# shared with the browser walks, the whole took more than five minutes.
add_test(NAME ui COMMAND ${QIR_NPM} test --silent WORKING_DIRECTORY ${QIR_UI_DIR})
set_tests_properties(ui PROPERTIES TIMEOUT 900)
