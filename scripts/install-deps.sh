#!/usr/bin/env bash
# Installs the Debian packages that building and testing Brennic need, when they are missing.
# Idempotent and quiet when everything is there. Needs root or sudo for apt-get.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config git clang-format
  libsqlite3-dev libsodium-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libcurl4-openssl-dev
  libssl-dev libicu-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # end-to-end tests and the demo's status lines
  python3
  # fuzzing: libFuzzer comes with clang's runtime
  clang-16 libclang-rt-16-dev
  # the desktop program
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libdbusmenu-glib-dev libbrotli-dev
  # its tests without a screen: X server, window manager, tray, session bus, keyring, clicks
  xvfb xauth openbox xdotool wmctrl x11-utils imagemagick trayer dbus gnome-keyring
  python3-dbus python3-gi desktop-file-utils locales
  # the page's tests in a real browser
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm fetches the fonts and the browser-test driver; a Node.js of another origin may bring it
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -eq 0 ]; then
  exec "$(dirname "$0")/install-web-assets.sh"
fi

echo "Installing: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
  "${sudo[@]}" apt-get update -q >"$log" 2>&1
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }
fi

exec "$(dirname "$0")/install-web-assets.sh"
