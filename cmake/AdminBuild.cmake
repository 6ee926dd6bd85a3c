# The admin console (the /admin views and every admin_* command) exists only in admin builds:
#   cmake -DQIR_ADMIN_BUILD=ON ...
# Off by default; the generated header admin_build.hpp hands the setting to the code.
option(QIR_ADMIN_BUILD "Build with the admin console" OFF)
if(QIR_ADMIN_BUILD)
  set(QIR_ADMIN_BUILD_VALUE true)
else()
  set(QIR_ADMIN_BUILD_VALUE false)
endif()
file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/admin_build.hpp CONTENT [=[
#pragma once
// Generated from the CMake cache (cmake/AdminBuild.cmake); do not edit.

namespace qir::build_settings {

inline constexpr bool ADMIN_BUILD = @QIR_ADMIN_BUILD_VALUE@;

}  // namespace qir::build_settings
]=] @ONLY)
