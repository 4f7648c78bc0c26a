#!/bin/sh
# Runs the Windows build's tests (ctest in BUILD) under Wine, in a prefix of the build's own
# (BUILD/wine: its registry, its Credential Manager, its C: drive). The wineserver is started first
# and kept alive for the whole run: otherwise every test program starts one and ctest waits for it
# to go away. It is stopped again at the end, by its PID.
#   wine_tests.sh BUILD [ctest arguments...]
set -eu
build=$(realpath "$1")
shift
export WINEPREFIX="$build/wine"
export WINEDEBUG=-all
# No Wine pop-ups asking to install Mono or Gecko: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

wineserver -p -f &
server=$!
stop() {
  wineserver -k 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
trap stop EXIT
# Creates or updates the prefix (a minute the first time, a second after).
timeout 300 wineboot -i >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure --timeout 300 "$@"
