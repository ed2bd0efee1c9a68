#!/usr/bin/env bash
# Runs a program against a fresh, unlocked gnome-keyring on a private session bus, in a private
# home, so that tests never touch the user's keyring. Usage: with_keyring.sh PROGRAM [ARGS...]
set -euo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi

if [ "$1" != "--inside-session" ]; then
  home=$(mktemp -d "${TMPDIR:-/tmp}/brennic-keyring.XXXXXX")
  cleanup() { rm -rf "$home"; }
  trap cleanup EXIT
  chmod 0700 "$home"
  mkdir -p "$home/data" "$home/config" "$home/cache" "$home/state"
  # The bus looks for XDG_RUNTIME_DIR when it starts.
  mkdir -m 0700 "$home/runtime"
  status=0
  # Without a display GIO cannot start a bus of its own, whatever goes wrong inside.
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" \
    dbus-run-session -- "$0" --inside-session "$@" || status=$?
  exit "$status"
fi
shift

# In the foreground the daemon stays our child, so that it can be stopped and waited for: it
# does not end with the bus. --unlock reads the new login keyring's password from stdin; it needs
# the newline, without it no login keyring is made and every store fails.
echo '' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
daemon_pid=$!
stop_daemon() {
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
}
trap stop_daemon EXIT

# Until the daemon owns its name, a call would have the bus start another one.
owned=no
for _ in $(seq 1 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; then
    owned=yes
    break
  fi
  if ! kill -0 "$daemon_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ "$owned" != yes ]; then
  echo "$0: gnome-keyring-daemon did not come up on the session bus" >&2
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
