# The self-updater's endpoint and the public key that release signatures are checked
# with are settings of the build, kept here and nowhere else: the generated header
# update_settings.hpp hands them to the updater and to the signed-manifest check.
# A release build passes its own, e.g.
#   cmake -DQIR_UPDATE_PUBKEY=<base64 of the minisign public-key file> ...
# Without a key the program builds and runs, and every update check is refused.
set(QIR_UPDATE_ENDPOINT "https://cdn.torvan.ai/updates/{{target}}-{{arch}}/latest.json"
  CACHE STRING "Update manifest address; {{target}}, {{arch}} and {{current_version}} are filled in at run time")
set(QIR_UPDATE_PUBKEY ""
  CACHE STRING "Updater public key: standard base64 (152 characters) of a minisign public-key file")

# Both end up inside C++ string literals, so only plain characters may pass.
if(NOT QIR_UPDATE_ENDPOINT MATCHES "^https?://[^\"\\\\ \t\r\n]+$")
  message(FATAL_ERROR "QIR_UPDATE_ENDPOINT is not an http(s) address: ${QIR_UPDATE_ENDPOINT}")
endif()
if(NOT QIR_UPDATE_PUBKEY STREQUAL "")
  string(LENGTH "${QIR_UPDATE_PUBKEY}" QIR_UPDATE_PUBKEY_LENGTH)
  if(NOT QIR_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$" OR NOT QIR_UPDATE_PUBKEY_LENGTH EQUAL 152)
    message(FATAL_ERROR "QIR_UPDATE_PUBKEY must be 152 characters of base64 (a minisign public-key file)")
  endif()
endif()

# The maker's web domain that generated documents name in their headers and footers. The
# default is a reserved example domain: a build for release sets the real one.
set(QIR_MAKER_DOMAIN "www.example.com" CACHE STRING "The maker's web domain shown in generated documents")
if(NOT QIR_MAKER_DOMAIN MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "QIR_MAKER_DOMAIN is not a domain name: ${QIR_MAKER_DOMAIN}")
endif()

file(CONFIGURE OUTPUT ${QIR_GENERATED_DIR}/update_settings.hpp CONTENT [=[
#pragma once
// Generated from the CMake cache (cmake/UpdateSettings.cmake); do not edit.
#include <string_view>

namespace qir::build_settings {

inline constexpr std::string_view UPDATE_ENDPOINT = "@QIR_UPDATE_ENDPOINT@";
inline constexpr std::string_view UPDATE_PUBKEY = "@QIR_UPDATE_PUBKEY@";
inline constexpr std::string_view MAKER_DOMAIN = "@QIR_MAKER_DOMAIN@";

}  // namespace qir::build_settings
]=] @ONLY)
