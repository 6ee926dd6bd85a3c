# Where the local engine's installer comes from is a setting of the build, kept here and
# nowhere else: the generated header engine_settings.hpp hands it to the Ollama set-up. The
# published install script changes with every Ollama release, so no digest is pinned by
# default; a build that wants the one-click install pins the script it reviewed, e.g.
#   cmake -DQIR_OLLAMA_INSTALL_SHA256=<sha256 of that install.sh> ...
# Without a digest the set-up downloads and runs nothing and tells the user how to install
# Ollama by hand.
set(QIR_OLLAMA_INSTALL_URL "https://ollama.com/install.sh"
  CACHE STRING "Address of Ollama's install script (https)")
set(QIR_OLLAMA_INSTALL_SHA256 ""
  CACHE STRING "SHA-256 (64 hexadecimal characters) of the reviewed install script; empty: no one-click install")

# Both end up inside C++ string literals, so only plain characters may pass.
if(NOT QIR_OLLAMA_INSTALL_URL MATCHES "^https://[^\"\\\\ \t\r\n]+$")
  message(FATAL_ERROR "QIR_OLLAMA_INSTALL_URL is not an https address: ${QIR_OLLAMA_INSTALL_URL}")
endif()
if(NOT QIR_OLLAMA_INSTALL_SHA256 STREQUAL "" AND NOT QIR_OLLAMA_INSTALL_SHA256 MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "QIR_OLLAMA_INSTALL_SHA256 must be 64 hexadecimal characters")
endif()
string(LENGTH "${QIR_OLLAMA_INSTALL_SHA256}" QIR_OLLAMA_INSTALL_SHA256_LENGTH)
if(NOT QIR_OLLAMA_INSTALL_SHA256 STREQUAL "" AND NOT QIR_OLLAMA_INSTALL_SHA256_LENGTH EQUAL 64)
  message(FATAL_ERROR "QIR_OLLAMA_INSTALL_SHA256 must be 64 hexadecimal characters")
endif()

# Claude Code's installer, tried after npm, follows the same rule: without a pinned digest it
# is never downloaded, and the user is told how to install Claude Code by hand.
set(QIR_CLAUDE_INSTALL_URL "https://claude.ai/install.sh"
  CACHE STRING "Address of Claude Code's install script (https)")
set(QIR_CLAUDE_INSTALL_SHA256 ""
  CACHE STRING "SHA-256 (64 hexadecimal characters) of the reviewed Claude Code install script; empty: never downloaded")
if(NOT QIR_CLAUDE_INSTALL_URL MATCHES "^https://[^\"\\\\ \t\r\n]+/install\\.sh$")
  message(FATAL_ERROR "QIR_CLAUDE_INSTALL_URL is not an https address of an install.sh: ${QIR_CLAUDE_INSTALL_URL}")
endif()
string(LENGTH "${QIR_CLAUDE_INSTALL_SHA256}" QIR_CLAUDE_INSTALL_SHA256_LENGTH)
if(NOT QIR_CLAUDE_INSTALL_SHA256 STREQUAL "" AND (NOT QIR_CLAUDE_INSTALL_SHA256 MATCHES "^[0-9A-Fa-f]+$" OR NOT QIR_CLAUDE_INSTALL_SHA256_LENGTH EQUAL 64))
  message(FATAL_ERROR "QIR_CLAUDE_INSTALL_SHA256 must be 64 hexadecimal characters")
endif()

file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/engine_settings.hpp CONTENT [=[
#pragma once
// Generated from the CMake cache (cmake/EngineSettings.cmake); do not edit.
#include <string_view>

namespace qir::build_settings {

inline constexpr std::string_view OLLAMA_INSTALL_URL = "@QIR_OLLAMA_INSTALL_URL@";
inline constexpr std::string_view OLLAMA_INSTALL_SHA256 = "@QIR_OLLAMA_INSTALL_SHA256@";
inline constexpr std::string_view CLAUDE_INSTALL_URL = "@QIR_CLAUDE_INSTALL_URL@";
inline constexpr std::string_view CLAUDE_INSTALL_SHA256 = "@QIR_CLAUDE_INSTALL_SHA256@";

}  // namespace qir::build_settings
]=] @ONLY)
