#!/bin/bash
# `cmake --install` of a build into a fresh prefix: the program, its desktop entry and its icons
# where a desktop looks for them. Usage: install_test.sh BUILD_DIR
set -euo pipefail
prefix=$(mktemp -d "${TMPDIR:-/tmp}/brennic-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$1" --prefix "$prefix" >/dev/null

fail() { echo "install: $*" >&2; exit 1; }
[ -x "$prefix/bin/brennic" ] || fail "bin/brennic missing"
entry="$prefix/share/applications/example.kalvex.brennic.desktop"
[ -f "$entry" ] || fail "desktop entry missing"
desktop-file-validate "$entry" || fail "desktop entry not valid"
grep -qx 'Exec=brennic' "$entry" || fail "desktop entry does not start brennic"
grep -qx 'Icon=example.kalvex.brennic' "$entry" || fail "desktop entry names another icon"
for size in 32 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/example.kalvex.brennic.png"
  [ -f "$icon" ] || fail "icon ${size}x${size} missing"
  identify -format '%w %h' "$icon" | grep -qx "$size $size" || fail "icon $icon is not ${size}x${size}"
done
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
