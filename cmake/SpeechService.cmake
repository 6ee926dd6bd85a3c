# The cloud speech service (ElevenLabs) is a setting of the build, kept here and nowhere else:
# the generated header speech_service.hpp hands it to src/voice/tts. The user's key travels to
# it in a header, so only an https origin is accepted, or a loopback one.
# The test build's program never reaches the real service: its origin is a loopback port where
# nothing listens, and tests that need the service start a stand-in of their own there (in a
# network namespace of their own) or register one in the application state.
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  set(QIR_ELEVENLABS_DEFAULT "http://127.0.0.1:9")
else()
  set(QIR_ELEVENLABS_DEFAULT "https://api.elevenlabs.io")
endif()
set(QIR_ELEVENLABS_BASE_URL "${QIR_ELEVENLABS_DEFAULT}"
  CACHE STRING "The ElevenLabs API's origin, without a trailing slash")
if(NOT QIR_ELEVENLABS_BASE_URL MATCHES "^(https://[A-Za-z0-9.-]+|http://127\\.0\\.0\\.1)(:[0-9]+)?$")
  message(FATAL_ERROR "QIR_ELEVENLABS_BASE_URL is neither an https origin nor a loopback one: ${QIR_ELEVENLABS_BASE_URL}")
endif()

file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/speech_service.hpp CONTENT [=[
#pragma once
// Generated from the CMake cache (cmake/SpeechService.cmake); do not edit.
#include <string_view>

namespace qir::build_settings {

inline constexpr std::string_view ELEVENLABS_BASE_URL = "@QIR_ELEVENLABS_BASE_URL@";

}  // namespace qir::build_settings
]=] @ONLY)
