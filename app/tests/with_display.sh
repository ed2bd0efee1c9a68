#!/bin/bash
# Runs a command under a virtual X server and a private session bus, with HOME, TMPDIR and the XDG
# user folders in a fresh temporary folder that is removed afterwards. Without the private
# bus GTK would autolaunch one (and accessibility daemons) that outlive the test.
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/brennic-display.XXXXXX") || exit 1
# A web process of a program that was killed may still be writing its caches for a moment.
cleanup() {
  for _ in 1 2 3 4 5; do
    rm -rf "$root" 2>/dev/null && return
    sleep 0.5
  done
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -p "$root/home" "$root/config" "$root/cache" "$root/data" "$root/state" "$root/runtime" \
  "$root/tmp"
chmod 0700 "$root/runtime"

# Tests run side by side: a random first display number keeps two of them from both
# picking the same free one. -noreset: by default the server resets when its last client
# leaves, and drops a client that connects meanwhile (a window manager starting while a
# first query has just ended).
TMPDIR="$root/tmp" \
HOME="$root/home" \
XDG_CONFIG_HOME="$root/config" \
XDG_CACHE_HOME="$root/cache" \
XDG_DATA_HOME="$root/data" \
XDG_STATE_HOME="$root/state" \
XDG_RUNTIME_DIR="$root/runtime" \
NO_AT_BRIDGE=1 \
  xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- "$@"
