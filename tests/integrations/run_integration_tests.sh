#!/bin/sh
# Installs the plug-in's and the module's packages from their committed lock files when missing or
# older than the lock, then runs their tests one file at a time (each starts its own API server on a
# free port, but the Companion build and the Stream Deck CLI share the two cores with the rest).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
for pkg in streamdeck companion; do
  dir="$here/../../integrations/$pkg"
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
cd "$here"
exec node --test --test-concurrency=1 streamdeck.test.mjs companion.test.mjs
