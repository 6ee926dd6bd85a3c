# The maker's content server, from which the application downloads what it does not ship
# (its own MCP server programs, and the other downloads that name it), and the SHA-256 digests
# that each downloaded server program must have. Settings of the build, kept here and nowhere
# else: the generated header content_server.hpp hands them to the code. A release build passes
# the digests of the programs it publishes, e.g.
#   cmake -DQIR_MURMEX_SHA256_MACOS_ARM64=<64 hexadecimal characters> ...
# An empty digest publishes nothing for that platform: the program is never downloaded or run.
# The test build's program never reaches the maker's server: its origin is a loopback port
# where nothing listens, and tests that need a content server register one of their own.
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  set(QIR_CONTENT_SERVER_DEFAULT "https://127.0.0.1:9")
else()
  set(QIR_CONTENT_SERVER_DEFAULT "https://cdn.torvan.ai")
endif()
set(QIR_CONTENT_SERVER_BASE "${QIR_CONTENT_SERVER_DEFAULT}"
  CACHE STRING "The content server's https origin, without a trailing slash")
set(QIR_MURMEX_SHA256_MACOS_ARM64 "" CACHE STRING "SHA-256 of the published Murmex program for macos-arm64")
set(QIR_MURMEX_SHA256_WINDOWS_X64 "" CACHE STRING "SHA-256 of the published Murmex program for windows-x64")
set(QIR_MURMEX_SHA256_LINUX_X64 "" CACHE STRING "SHA-256 of the published Murmex program for linux-x64")
# The code-graph engine for this build's platform: without it the engine is never downloaded.
set(QIR_NODRIX_SHA256 "" CACHE STRING "SHA-256 of the published code-graph engine (qir-nodrix) for this build's platform")

# The speech models (src/voice/model_downloader): a model without a digest is never downloaded;
# the user may place it in the models folder by hand.
set(QIR_MODEL_SHA256_KOKORO "" CACHE STRING "SHA-256 of the published kokoro-multi-lang-v1_0.tar.gz")
set(QIR_MODEL_SHA256_WHISPER "" CACHE STRING "SHA-256 of the published whisper.tar.gz")
set(QIR_MODEL_SHA256_STT "" CACHE STRING "SHA-256 of the published stt.tar.gz")
set(QIR_MODEL_SHA256_SPEAKER "" CACHE STRING "SHA-256 of the published speaker-embedding.onnx")

# All end up inside C++ string literals, so only plain characters may pass.
if(NOT QIR_CONTENT_SERVER_BASE MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "QIR_CONTENT_SERVER_BASE is not an https origin: ${QIR_CONTENT_SERVER_BASE}")
endif()
foreach(digest QIR_MURMEX_SHA256_MACOS_ARM64 QIR_MURMEX_SHA256_WINDOWS_X64 QIR_MURMEX_SHA256_LINUX_X64 QIR_NODRIX_SHA256
    QIR_MODEL_SHA256_KOKORO QIR_MODEL_SHA256_WHISPER QIR_MODEL_SHA256_STT QIR_MODEL_SHA256_SPEAKER)
  if(NOT ${digest} STREQUAL "" AND NOT ${digest} MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${digest} must be 64 hexadecimal characters")
  endif()
  string(LENGTH "${${digest}}" QIR_DIGEST_LENGTH)
  if(NOT ${digest} STREQUAL "" AND NOT QIR_DIGEST_LENGTH EQUAL 64)
    message(FATAL_ERROR "${digest} must be 64 hexadecimal characters")
  endif()
endforeach()

file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/content_server.hpp CONTENT [=[
#pragma once
// Generated from the CMake cache (cmake/ContentServer.cmake); do not edit.
#include <string_view>

namespace qir::build_settings {

inline constexpr std::string_view CONTENT_SERVER_BASE = "@QIR_CONTENT_SERVER_BASE@";
inline constexpr std::string_view MURMEX_SHA256_MACOS_ARM64 = "@QIR_MURMEX_SHA256_MACOS_ARM64@";
inline constexpr std::string_view MURMEX_SHA256_WINDOWS_X64 = "@QIR_MURMEX_SHA256_WINDOWS_X64@";
inline constexpr std::string_view MURMEX_SHA256_LINUX_X64 = "@QIR_MURMEX_SHA256_LINUX_X64@";
inline constexpr std::string_view NODRIX_SHA256 = "@QIR_NODRIX_SHA256@";
inline constexpr std::string_view MODEL_SHA256_KOKORO = "@QIR_MODEL_SHA256_KOKORO@";
inline constexpr std::string_view MODEL_SHA256_WHISPER = "@QIR_MODEL_SHA256_WHISPER@";
inline constexpr std::string_view MODEL_SHA256_STT = "@QIR_MODEL_SHA256_STT@";
inline constexpr std::string_view MODEL_SHA256_SPEAKER = "@QIR_MODEL_SHA256_SPEAKER@";

}  // namespace qir::build_settings
]=] @ONLY)
