#!/bin/sh
# Installs playwright-core from the committed lock file on first use, then runs the page tests one
# file at a time (they all serve on port 3000).
set -eu
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 mini_player.test.js settings_page.test.js overlay_page.test.js
