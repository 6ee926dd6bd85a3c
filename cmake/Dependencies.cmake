# Third-party libraries, all from Debian's packages except SQLCipher, which
# scripts/setup.sh builds from Debian's source package into a cache folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
# Boost.Beast and Asio (header-only) serve the command bridge and the relay's WebSocket; only
# their own sources include them.
find_package(Boost 1.81 REQUIRED)
# Howard Hinnant's date/tz over the system's zoneinfo files: local calendar days, linked where
# they are read (CMakeLists.txt).
find_package(date REQUIRED)

# GTK, WebKit and Xlib are linked by the window module only (native/window), never by the
# back end: a headless process must not load them.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# GDBus for desktop notifications (src/shell/notifications.cpp); libsecret loads it anyway.
# gio-unix for desktop entries: opening with a named application (src/shell/opener.cpp).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

set(QIR_SQLCIPHER_PREFIX "$ENV{HOME}/.cache/qir-desktop/sqlcipher-4.6.1-2" CACHE PATH "SQLCipher install prefix")
if(DEFINED ENV{QIR_CACHE_DIR})
  set(QIR_SQLCIPHER_PREFIX "$ENV{QIR_CACHE_DIR}/sqlcipher-4.6.1-2" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${QIR_SQLCIPHER_PREFIX}/lib/libsqlcipher.a")
  message(FATAL_ERROR "SQLCipher 4.6.1 not found in ${QIR_SQLCIPHER_PREFIX}; run scripts/setup.sh first")
endif()
add_library(qir_sqlcipher STATIC IMPORTED)
set_target_properties(qir_sqlcipher PROPERTIES
  IMPORTED_LOCATION "${QIR_SQLCIPHER_PREFIX}/lib/libsqlcipher.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QIR_SQLCIPHER_PREFIX}/include/sqlcipher"
  INTERFACE_COMPILE_DEFINITIONS "SQLITE_HAS_CODEC"
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;Threads::Threads;${CMAKE_DL_LIBS};m")
set(QIR_SQLCIPHER_SHELL "${QIR_SQLCIPHER_PREFIX}/bin/sqlcipher")

add_library(qir_deps INTERFACE)
target_link_libraries(qir_deps INTERFACE
  qir_sqlcipher OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json fmt::fmt Boost::headers
  PkgConfig::GLIB PkgConfig::GIO PkgConfig::SECRET PkgConfig::CURL PkgConfig::BROTLI PkgConfig::HTTPLIB PkgConfig::ARCHIVE PkgConfig::PCRE2 PkgConfig::ICU PkgConfig::TOMLPP
  Threads::Threads ${CMAKE_DL_LIBS})
add_library(qir::deps ALIAS qir_deps)
