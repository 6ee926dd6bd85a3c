#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine for building and testing QIR Desktop.
# Idempotent: installs only missing apt packages, builds SQLCipher once into a cache
# outside the build tree, and runs `npm ci` only in a package folder whose lock file changed.
# Usage: scripts/setup.sh [build|peers]: everything (the default); what the build needs (the
# packages, SQLCipher, the interface's and the speech library's npm packages); or the npm
# packages of the tests' oracles and peers only, which scripts/test.sh installs while the
# compiler works.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache=${QIR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qir-desktop}

APT_PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config dpkg-dev xz-utils curl ca-certificates
  libssl-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libboost1.81-dev libfmt-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libpcre2-dev pcre2-utils libarchive-dev libicu-dev libx11-dev libxtst-dev libxfixes-dev libpng-dev libpam0g-dev libtomlplusplus-dev libhowardhinnant-date-dev tzdata minisign
  tcl8.6-dev libreadline-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool xclip openbox x11-utils x11-apps chromium chromium-headless-shell gnome-keyring libsecret-tools dbus dbus-x11 libglib2.0-bin python3 python3-gi python3-cryptography python3-cryptography-vectors python3-yaml python3-websockets python3-feedparser python3-html5lib git iproute2
  json-schema-test-suite 7zip zstd unzip
  xclip openbox wmctrl xsel x11-apps pngcheck imagemagick fonts-noto-color-emoji
  libatspi2.0-dev at-spi2-core python3-pyatspi gtk-3-examples
  libpulse-dev libsamplerate0-dev libpocketsphinx-dev pocketsphinx-en-us
  pulseaudio pulseaudio-utils espeak-ng sox pocketsphinx python3-onnx
  libmpg123-dev python3-numpy python3-levenshtein lame
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_apt_packages() {
  # One question to dpkg for all the packages: one a package took seconds on a busy machine.
  local missing=() want ok state name
  local -A installed=()
  while read -r want ok state name; do
    if [ "$state" = installed ]; then installed[$name]=1; fi
  done < <(dpkg-query -W -f='${Status} ${Package}\n' "${APT_PACKAGES[@]}" 2>/dev/null || true)
  for p in "${APT_PACKAGES[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The Debian archive this machine already trusts, read from its own apt sources.
debian_archive() {
  local uri=""
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    uri=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/*.sources | grep -v -- '-security' | grep -m1 '/debian/\?$' || true)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $2 !~ /security/ && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "setup: no Debian archive found in the apt sources" >&2; exit 1; }
  echo "${uri%/}"
}

SQLCIPHER_VERSION=4.6.1
SQLCIPHER_DEBIAN=4.6.1-2
# Pinned digests of Debian's source package: downloaded code is built only when it matches.
SQLCIPHER_FILES=(
  "sqlcipher_4.6.1.orig.tar.gz d8f9afcbc2f4b55e316ca4ada4425daf3d0b4aab25f45e11a802ae422b9f53a3"
  "sqlcipher_4.6.1-2.debian.tar.xz 1b779e7bf317d2a9091e1121c2978e6610c91e74dd2370cb1729d38a13257c82"
)

build_sqlcipher() {
  local prefix="$cache/sqlcipher-$SQLCIPHER_DEBIAN"
  [ -f "$prefix/.complete" ] && return 0
  local work="$cache/sqlcipher-build"
  rm -rf "$work" "$prefix"; mkdir -p "$work"
  local archive; archive=$(debian_archive)
  for entry in "${SQLCIPHER_FILES[@]}"; do
    set -- $entry
    echo "setup: fetching $1"
    curl -fsSL --retry 3 -o "$work/$1" "$archive/pool/main/s/sqlcipher/$1"
    echo "$2  $work/$1" | sha256sum -c --quiet -
  done
  tar -C "$work" -xzf "$work/sqlcipher_4.6.1.orig.tar.gz"
  local src; src=$(find "$work" -maxdepth 1 -mindepth 1 -type d | head -n1)
  tar -C "$src" -xJf "$work/sqlcipher_4.6.1-2.debian.tar.xz"
  if [ -f "$src/debian/patches/series" ]; then
    while read -r patch; do
      [ -n "$patch" ] && [ "${patch#\#}" = "$patch" ] && patch -d "$src" -p1 -s < "$src/debian/patches/$patch"
    done < "$src/debian/patches/series"
  fi
  echo "setup: building SQLCipher $SQLCIPHER_DEBIAN (once; cached in $prefix)"
  (cd "$src" && ./configure -q --prefix="$prefix" --disable-shared --enable-static --with-pic \
      --enable-tempstore=yes --enable-fts5 --disable-tcl \
      CFLAGS="-O2 -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 -DSQLITE_ENABLE_RTREE -DSQLITE_TEMP_STORE=2" \
      LDFLAGS="-lcrypto" LIBS="-lcrypto" >/dev/null \
    && make -s -j"$(nproc)" >/dev/null && make -s install >/dev/null)
  touch "$prefix/.complete"
  rm -rf "$work"
}

# The interface's build tools need Node.js 20.19 or later (the machine image provides it).
check_node() {
  local version; version=$(node --version 2>/dev/null | sed 's/^v//') || true
  if [ -z "$version" ] || [ "$(printf '%s\n' 20.19.0 "$version" | sort -V | head -n1)" != 20.19.0 ]; then
    echo "setup: Node.js 20.19 or later is needed for the interface build (found: ${version:-none})" >&2
    exit 1
  fi
}

# npm ci in a package folder, skipped while its lock file is unchanged since the last run.
npm_ci() {
  local dir="$1"
  [ -f "$dir/package-lock.json" ] || return 0
  local stamp="$dir/node_modules/.qir-lock-sha256"
  local want; want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
}

install_build_npm_packages() {
  check_node
  npm_ci "$top/ui"
  # The sherpa-onnx C library and its ONNX Runtime: the lock file's sha512 pins them.
  npm_ci "$top/deps/sherpa-onnx"
}

install_test_npm_packages() {
  check_node
  npm_ci "$top/tests/oracles/semver"
  npm_ci "$top/tests/oracles/presets"
  npm_ci "$top/tests/peers/mcp"
  npm_ci "$top/tests/peers/codex"
  npm_ci "$top/tests/peers/relay"
  npm_ci "$top/tests/peers/anthropic"
  npm_ci "$top/tests/peers/playwright"
  npm_ci "$top/tests/peers/packagers"
  npm_ci "$top/tests/peers/connectors"
}

case "${1:-all}" in
  all) install_apt_packages; build_sqlcipher; install_build_npm_packages; install_test_npm_packages ;;
  build) install_apt_packages; build_sqlcipher; install_build_npm_packages ;;
  peers) install_test_npm_packages ;;
  *) echo "usage: scripts/setup.sh [build|peers]" >&2; exit 2 ;;
esac
echo "setup: ready (${1:-all}; SQLCipher in $cache/sqlcipher-$SQLCIPHER_DEBIAN)"
