#!/bin/sh
# The program's real API server built for Windows (api_test_server.exe) under Wine, on a free
# loopback port, answering curl from Linux: the page archive, the token gate (through Credential
# Manager, which keeps the API token), the guarded and the Stream Deck status, and a preference
# written to the settings file in a Windows folder.
#   api_server_curl_test.sh API_TEST_SERVER.EXE CURL
set -eu
server=$1
curl=$2
work=$(mktemp -d)
pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- server stderr:" >&2
  cat "$work/err" >&2 || true
  exit 1
}

# A port no one holds now (not 3000: other work on this machine uses it).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/settings"
mkfifo "$work/in"
wine "$server" --settings-dir "$(winepath -w "$work/settings")" --port "$port" \
  <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"  # the server runs until its standard input closes

i=0
until grep -q '^listening on' "$work/out" 2>/dev/null; do
  i=$((i + 1))
  [ "$i" -le 600 ] || fail "no 'listening on' line within 60 s"
  kill -0 "$pid" 2>/dev/null || fail "the server ended early"
  sleep 0.1
done
# A Windows program's text output: lines end in CR LF.
tr -d '\r' <"$work/out" >"$work/lines"
grep -q "^listening on 127.0.0.1:$port\$" "$work/lines" || fail "listening on the wrong port: $(cat "$work/lines")"
token=$(sed -n 's/^api token: //p' "$work/lines")
[ "${#token}" -eq 64 ] || fail "api token '$token'"

base="http://127.0.0.1:$port"
code() { "$curl" -s -o "$work/body" -w '%{http_code}' -m 10 "$@"; }

[ "$(code "$base/")" = 200 ] || fail "GET / did not answer 200"
grep -qi '<html' "$work/body" || fail "GET / is not the mini player page"
[ "$(code "$base/api/status")" = 401 ] || fail "GET /api/status without the token was not refused"
[ "$(code -H "x-vornell-token: $token" "$base/api/status")" = 200 ] || fail "GET /api/status with the token"
grep -q '"mode"' "$work/body" || fail "status has no mode: $(cat "$work/body")"
[ "$(code "$base/api/sd/status")" = 200 ] || fail "GET /api/sd/status (Stream Deck, no token)"
[ "$(code -X POST -H "x-vornell-token: $token" -H 'content-type: application/json' \
  -d '{"main_always_on_top":true}' "$base/api/prefs")" = 200 ] || fail "POST /api/prefs: $(cat "$work/body")"
grep -q '"main_always_on_top": true' "$work/settings/settings.json" \
  || fail "the preference is not in settings.json"

exec 3>&-
wait "$pid" || fail "the server did not end cleanly when its input closed"
pid=
echo "api server under Wine: 7 checks passed"
