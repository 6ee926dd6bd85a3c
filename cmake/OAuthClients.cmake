# The sign-in clients the application is registered with at Google, Microsoft and Slack, the
# providers' endpoints, and the Producer Pal device's reviewed release: its tag and the SHA-256
# its download must have. Settings of the build, kept here and nowhere else: the generated
# header oauth_clients.hpp hands them to the code. A release build passes the maker's clients, e.g.
#   cmake -DQIR_GOOGLE_CLIENT_ID=... -DQIR_GOOGLE_CLIENT_SECRET=... -DQIR_SLACK_CLIENT_ID=... ...
# and the device it reviewed, e.g.
#   cmake -DQIR_PRODUCER_PAL_RELEASE_TAG=v1.2.3 -DQIR_PRODUCER_PAL_SHA256=<64 hexadecimal characters>
# Without a client the sign-in still runs and the provider refuses it; without a device tag and
# digest the device is never downloaded. The tag is never "latest": the newest release changes
# under a pinned digest, which then refuses every download.
set(QIR_GOOGLE_CLIENT_ID "" CACHE STRING "Google desktop OAuth client id")
set(QIR_GOOGLE_CLIENT_SECRET "" CACHE STRING "Google desktop OAuth client secret")
set(QIR_GOOGLE_PROJECT_ID "" CACHE STRING "Google cloud project that owns the desktop client")
set(QIR_GOOGLE_AUTHORIZE_URL "https://accounts.google.com/o/oauth2/v2/auth" CACHE STRING "Google's authorization page")
set(QIR_GOOGLE_TOKEN_URL "https://oauth2.googleapis.com/token" CACHE STRING "Google's token endpoint")
set(QIR_MICROSOFT_CLIENT_ID "" CACHE STRING "Microsoft application (client) id")
set(QIR_MICROSOFT_LOGIN_BASE "https://login.microsoftonline.com" CACHE STRING "The Microsoft identity platform's login origin")
set(QIR_SLACK_CLIENT_ID "" CACHE STRING "Slack application client id")
set(QIR_SLACK_CLIENT_SECRET "" CACHE STRING "Slack application client secret")
set(QIR_SLACK_BASE "https://slack.com" CACHE STRING "Slack's origin (authorization page and Web API)")
set(QIR_PRODUCER_PAL_RELEASES_URL "https://api.github.com/repos/adamjmurray/producer-pal/releases"
  CACHE STRING "The Producer Pal releases (GitHub's releases interface)")
set(QIR_PRODUCER_PAL_RELEASE_TAG "" CACHE STRING "Tag of the reviewed Producer Pal release, never \"latest\"")
set(QIR_PRODUCER_PAL_SHA256 "" CACHE STRING "SHA-256 of the reviewed Producer_Pal.amxd of that release")

# All end up inside C++ string literals, so only plain characters may pass.
foreach(value QIR_GOOGLE_CLIENT_ID QIR_GOOGLE_CLIENT_SECRET QIR_GOOGLE_PROJECT_ID QIR_MICROSOFT_CLIENT_ID
        QIR_SLACK_CLIENT_ID QIR_SLACK_CLIENT_SECRET)
  if(NOT ${value} MATCHES "^[A-Za-z0-9._~-]*$")
    message(FATAL_ERROR "${value} may hold only letters, digits and -._~")
  endif()
endforeach()
foreach(address QIR_GOOGLE_AUTHORIZE_URL QIR_GOOGLE_TOKEN_URL QIR_MICROSOFT_LOGIN_BASE QIR_SLACK_BASE QIR_PRODUCER_PAL_RELEASES_URL)
  if(NOT ${address} MATCHES "^https://[^\"\\\\ \t\r\n]+$")
    message(FATAL_ERROR "${address} is not an https address: ${${address}}")
  endif()
endforeach()
if(NOT QIR_PRODUCER_PAL_SHA256 STREQUAL "" AND NOT QIR_PRODUCER_PAL_SHA256 MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "QIR_PRODUCER_PAL_SHA256 must be 64 hexadecimal characters")
endif()
string(LENGTH "${QIR_PRODUCER_PAL_SHA256}" QIR_PRODUCER_PAL_SHA256_LENGTH)
if(NOT QIR_PRODUCER_PAL_SHA256 STREQUAL "" AND NOT QIR_PRODUCER_PAL_SHA256_LENGTH EQUAL 64)
  message(FATAL_ERROR "QIR_PRODUCER_PAL_SHA256 must be 64 hexadecimal characters")
endif()
# The tag becomes one segment of the release's address.
if(NOT QIR_PRODUCER_PAL_RELEASE_TAG MATCHES "^[A-Za-z0-9._-]*$")
  message(FATAL_ERROR "QIR_PRODUCER_PAL_RELEASE_TAG may hold only letters, digits and -._")
endif()
string(TOLOWER "${QIR_PRODUCER_PAL_RELEASE_TAG}" QIR_PRODUCER_PAL_TAG_LOWER)
if(QIR_PRODUCER_PAL_TAG_LOWER STREQUAL "latest")
  message(FATAL_ERROR "QIR_PRODUCER_PAL_RELEASE_TAG names the release whose device was reviewed; \"latest\" names whichever comes next")
endif()
if(QIR_PRODUCER_PAL_RELEASE_TAG STREQUAL "" AND NOT QIR_PRODUCER_PAL_SHA256 STREQUAL "")
  message(FATAL_ERROR "QIR_PRODUCER_PAL_SHA256 needs QIR_PRODUCER_PAL_RELEASE_TAG, the release it is the device of")
endif()
if(NOT QIR_PRODUCER_PAL_RELEASE_TAG STREQUAL "" AND QIR_PRODUCER_PAL_SHA256 STREQUAL "")
  message(FATAL_ERROR "QIR_PRODUCER_PAL_RELEASE_TAG needs QIR_PRODUCER_PAL_SHA256, the digest of its reviewed device")
endif()

file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/oauth_clients.hpp CONTENT [=[
#pragma once
// Generated from the CMake cache (cmake/OAuthClients.cmake); do not edit.
#include <string_view>

namespace qir::build_settings {

inline constexpr std::string_view GOOGLE_CLIENT_ID = "@QIR_GOOGLE_CLIENT_ID@";
inline constexpr std::string_view GOOGLE_CLIENT_SECRET = "@QIR_GOOGLE_CLIENT_SECRET@";
inline constexpr std::string_view GOOGLE_PROJECT_ID = "@QIR_GOOGLE_PROJECT_ID@";
inline constexpr std::string_view GOOGLE_AUTHORIZE_URL = "@QIR_GOOGLE_AUTHORIZE_URL@";
inline constexpr std::string_view GOOGLE_TOKEN_URL = "@QIR_GOOGLE_TOKEN_URL@";
inline constexpr std::string_view MICROSOFT_CLIENT_ID = "@QIR_MICROSOFT_CLIENT_ID@";
inline constexpr std::string_view MICROSOFT_LOGIN_BASE = "@QIR_MICROSOFT_LOGIN_BASE@";
inline constexpr std::string_view SLACK_CLIENT_ID = "@QIR_SLACK_CLIENT_ID@";
inline constexpr std::string_view SLACK_CLIENT_SECRET = "@QIR_SLACK_CLIENT_SECRET@";
inline constexpr std::string_view SLACK_BASE = "@QIR_SLACK_BASE@";
inline constexpr std::string_view PRODUCER_PAL_RELEASES_URL = "@QIR_PRODUCER_PAL_RELEASES_URL@";
inline constexpr std::string_view PRODUCER_PAL_RELEASE_TAG = "@QIR_PRODUCER_PAL_RELEASE_TAG@";
inline constexpr std::string_view PRODUCER_PAL_SHA256 = "@QIR_PRODUCER_PAL_SHA256@";

}  // namespace qir::build_settings
]=] @ONLY)
