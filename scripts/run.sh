#!/usr/bin/env bash
# The main job: builds Brennic, starts the stand-in register and node service on loopback, pairs
# a node with them and lets it verify both ledgers: the desktop program in its window where a
# display is available, the headless node where none is. Stop it with Ctrl-C (or "Beenden" /
# "Quit" in the status-bar menu).
#   scripts/run.sh             the demo
#   scripts/run.sh --bench-desktop  the desktop program's cost (below)
#   scripts/run.sh --headless  the demo with the headless node, also where a display is
#   scripts/run.sh --bench     the benchmarks instead (Google Benchmark flags follow), then the
#                              reading of the worst replies
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRENNIC_TESTS=OFF >/dev/null

# --bench-desktop: the desktop program's CPU and memory, shown and hidden, under Xvfb instead
# (bench/desktop_cost.py's flags follow); its own X server, window manager and session bus,
# never the user's desktop.
if [ "${1:-}" = "--bench-desktop" ]; then
  shift
  cmake --build build/release -j "$(nproc)" --target brennic brennic-node brennic-standin
  exec app/tests/with_display.sh /usr/bin/python3 bench/desktop_cost.py "$@" \
    build/release/app/brennic build/release/node/brennic-node \
    build/release/standin/brennic-standin
fi

if [ "${1:-}" = "--bench" ]; then
  shift
  cmake --build build/release -j "$(nproc)" --target brennic-bench brennic-reply-bench
  build/release/bench/brennic-bench "$@"
  echo
  exec build/release/bench/brennic-reply-bench
fi

desktop=no
if [ "${1:-}" != "--headless" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  desktop=yes
fi
cmake --build build/release -j "$(nproc)" --target brennic-node brennic-standin brennic
work=$(mktemp -d)
cleanup() {
  [ -n "${standin_pid:-}" ] && kill "$standin_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

build/release/standin/brennic-standin --port 0 --height cold:orv=12345 --height cold:olc=4321 \
  --grow 6 --confirm-after 3 >"$work/standin.env" 2>"$work/standin.log" &
standin_pid=$!
for _ in $(seq 100); do
  [ "$(grep -c '^export' "$work/standin.env" 2>/dev/null || true)" -ge 3 ] && break
  sleep 0.1
done
# shellcheck disable=SC1091
source "$work/standin.env"
export BRENNIC_DATA="$work/data"
echo "Stand-in services: register $BRENNIC_REGISTER, node service $BRENNIC_API"
echo "Data folder: $BRENNIC_DATA"

echo "== pairing (the stand-in confirms the code after 3 s)"
build/release/node/brennic-node pair "Demo-PC"

if [ "$desktop" = yes ]; then
  # The demo's identity lies in its data folder, not in the keyring of the desktop session.
  echo "== the desktop program verifies both ledgers in its window (journal below)"
  echo "   (\"Trennen\" in the window and connecting again shows the pairing; the stand-in"
  echo "   confirms each code after 3 s)"
  BRENNIC_FILE_SECRETS=1 build/release/app/brennic || true
  exit 0
fi

echo "== verifying both ledgers (status lines below; Ctrl-C ends the demo)"
build/release/node/brennic-node run 2>"$work/journal.log" | python3 -u scripts/show_status.py || true
