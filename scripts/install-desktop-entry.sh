#!/usr/bin/env bash
# Installs QIR Desktop's desktop entry and icons for the current user, after the XDG
# conventions: $XDG_DATA_HOME/applications/qir-desktop.desktop and the icons in the hicolor
# theme ($XDG_DATA_HOME/icons/hicolor/<size>/apps/qir-desktop.png), so that menus, docks and
# the window list show the application with its name and icon.
#
#   scripts/install-desktop-entry.sh [path/to/qir-desktop]   install (default: build/qir-desktop)
#   scripts/install-desktop-entry.sh --uninstall             remove what an install added
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
data=${XDG_DATA_HOME:-$HOME/.local/share}
entry="$data/applications/qir-desktop.desktop"
sizes=("32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")

refresh_caches() {
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" || true
  command -v gtk-update-icon-cache >/dev/null 2>&1 && gtk-update-icon-cache -q -t "$data/icons/hicolor" || true
}

if [ "${1:-}" = "--uninstall" ]; then
  rm -f "$entry"
  for size in "${sizes[@]}"; do rm -f "$data/icons/hicolor/${size%%:*}/apps/qir-desktop.png"; done
  refresh_caches
  echo "install-desktop-entry: removed $entry and its icons"
  exit 0
fi

exe=${1:-$top/build/qir-desktop}
[ -x "$exe" ] || { echo "install-desktop-entry: $exe is not an executable (build first, or name it)" >&2; exit 1; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
# The Exec line quotes the path; a path with a quote or backslash cannot be written there safely.
case "$exe" in *'"'*|*'\'*|*'`'*|*'$'*) echo "install-desktop-entry: the path $exe cannot be written into a desktop entry" >&2; exit 1 ;; esac

for size in "${sizes[@]}"; do
  install -D -m 0644 "$top/resources/icons/${size#*:}" "$data/icons/hicolor/${size%%:*}/apps/qir-desktop.png"
done
mkdir -p "$data/applications"
cat > "$entry.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Version=1.5
Name=QIR Desktop
GenericName=AI Assistant
Comment=QIR Desktop — Torvan Digital Intelligence
Exec="$exe"
Icon=qir-desktop
Terminal=false
Categories=Office;Utility;
StartupNotify=true
StartupWMClass=qir-desktop
ENTRY
chmod 0644 "$entry.tmp"
mv "$entry.tmp" "$entry"
refresh_caches
echo "install-desktop-entry: installed $entry"
