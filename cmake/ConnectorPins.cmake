# The digests of the connector scripts this build ships (resources/mcp-servers), taken from the
# files themselves: the application starts a shipped script only when its copy on disk still
# has the digest it was built with. The generated header connector_pins.hpp hands them over.
set(QIR_CUSTOM_RUNNER ${CMAKE_SOURCE_DIR}/resources/mcp-servers/custom-runner.mjs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QIR_CUSTOM_RUNNER})
file(SHA256 ${QIR_CUSTOM_RUNNER} QIR_CUSTOM_RUNNER_SHA256)

file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/connector_pins.hpp CONTENT [=[
#pragma once
// Generated from the shipped connector scripts (cmake/ConnectorPins.cmake); do not edit.
#include <string_view>

namespace qir::build_settings {

inline constexpr std::string_view CUSTOM_RUNNER_SHA256 = "@QIR_CUSTOM_RUNNER_SHA256@";

}  // namespace qir::build_settings
]=] @ONLY)
