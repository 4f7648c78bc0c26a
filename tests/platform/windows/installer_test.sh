#!/bin/sh
# The Windows distribution under Wine, in a fresh prefix of its own (BUILD/wine-install/prefix,
# with its own wineserver, stopped by its PID at the end): the installer that
# tools/make_windows_package.sh makes from this build installs silently, per user; the files, the
# Start-menu entry and the Apps & features entry are in place; the installed ffmpeg.exe runs. The
# self-update hands the installer on (as the updater does once the signature holds): vornell.exe
# and ffmpeg.exe are replaced together while ffmpeg.exe runs, a zip copy stays a zip copy, a broken
# installer fails the update and changes nothing, and one that cannot replace both programs
# replaces neither. Then the uninstaller runs silently: the program's folder and its Run value are
# gone, the settings stay.
#   installer_test.sh BUILD PACKAGE_TEST_TOOL
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "$1")
tool=$(realpath "$2")
work="$build/wine-install"

rm -rf "$work"
mkdir -p "$work/package"
"$root/tools/make_windows_package.sh" "$build" "$work/package" >/dev/null
setup=$(find "$work/package" -name 'vornell-*-setup.exe')
zip=$(find "$work/package" -name 'vornell-*-windows-x64.zip')
python3 -m zipfile -e "$zip" "$work/unpacked"
packaged=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)

export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No Mono or Gecko pop-ups, and no menu entries on the Linux desktop for the Start-menu entry the
# installer makes (winemenubuilder would write them into the user's home).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
wineserver -p -f &
server=$!
running=
passed=
stop() {
  [ -z "$running" ] || { kill "$running" 2>/dev/null || true; wait "$running" 2>/dev/null || true; }
  wineserver -k 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  # The prefix is some 700 MB: kept only to look into a failure.
  [ -z "$passed" ] || rm -rf "$work"
}
trap stop EXIT
timeout 300 wineboot -i >/dev/null 2>&1

failures=0
checks=0
check() {  # check DESCRIPTION COMMAND...
  description=$1
  shift
  checks=$((checks + 1))
  if ! "$@"; then
    echo "FAILED: $description" >&2
    failures=$((failures + 1))
  fi
}
win() { timeout 120 wine "$@"; }
# fails ERRFILE COMMAND...: COMMAND fails, its stderr in ERRFILE.
fails() { errors=$1; shift; ! "$@" 2>"$errors"; }
# A Windows folder of the prefix ("%LOCALAPPDATA%") as a Linux path, and a Linux path as Windows'.
folder() { winepath -u "$(win cmd /c "echo $1" | tr -d '\r')"; }
winpath() { win winepath -w "$1" | tr -d '\r'; }
reg_value() {  # reg_value KEY NAME: the value's data, or fails when there is none
  win reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p" | grep .
}
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\vornell'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
same_pair() {  # same_pair DIR: vornell.exe and ffmpeg.exe in DIR are the packaged ones
  cmp -s "$1/vornell.exe" "$packaged/vornell.exe" && cmp -s "$1/ffmpeg.exe" "$packaged/ffmpeg.exe"
}

# --- install, silently, per user
check "silent install exits 0" win "$setup" /S
dir="$(folder '%LOCALAPPDATA%')/Programs/vornell"
windir=$(winpath "$dir")
setup_win=$(winpath "$setup")
check "installed into %LOCALAPPDATA%\\Programs\\vornell" same_pair "$dir"
for file in README.txt uninstall.exe licences/vornell.txt licences/ffmpeg-LICENSE.txt \
    licences/ffmpeg-SOURCE.txt licences/libsodium.txt licences/gcc-runtime.txt licences/GPL-3.txt \
    licences/mingw-w64-runtime.txt; do
  check "installed: $file" test -s "$dir/$file"
done
check "Start-menu entry" \
  test -f "$(folder '%APPDATA%')/Microsoft/Windows/Start Menu/Programs/vornell.lnk"
check "Apps & features entry with the uninstaller" \
  test "$(reg_value "$uninstall_key" UninstallString)" = "\"$windir\\uninstall.exe\""
check "Apps & features entry: install location" \
  test "$(reg_value "$uninstall_key" InstallLocation)" = "$windir"
win "$dir/ffmpeg.exe" -hide_banner -version >"$work/ffmpeg-version" 2>&1 || true
check "installed ffmpeg.exe runs -version" grep -q '^ffmpeg version' "$work/ffmpeg-version"

# --- the self-update runs the verified installer: both programs replaced, ffmpeg.exe while it runs
mkfifo "$work/ffmpeg-in"
wine "$dir/ffmpeg.exe" -hide_banner -loglevel quiet -f flv -i pipe:0 -c copy -f flv pipe:1 \
  <"$work/ffmpeg-in" >/dev/null 2>&1 &
running=$!
exec 3>"$work/ffmpeg-in"
printf stale > "$dir/vornell.exe"
check "update with the installer succeeds while ffmpeg.exe runs" \
  win "$tool" update "$windir\\vornell.exe" "$setup_win"
check "update replaced vornell.exe and ffmpeg.exe as a pair" same_pair "$dir"
check "the running ffmpeg.exe was set aside" test -f "$dir/ffmpeg.exe.old"
check "the installer file is removed after the update" test ! -e "$dir/vornell-update-setup.exe"
# Again while the ffmpeg.exe set aside still runs: ffmpeg.exe cannot be moved aside this time, so
# neither program is replaced.
printf stale > "$dir/vornell.exe"
check "update fails while the program set aside still runs" \
  fails "$work/in-use.err" win "$tool" update "$windir\\vornell.exe" "$setup_win"
check "a failed update puts vornell.exe back" sh -c '[ "$(cat "$1")" = stale ]' - "$dir/vornell.exe"
check "a failed update keeps ffmpeg.exe" cmp -s "$dir/ffmpeg.exe" "$packaged/ffmpeg.exe"
check "a failed update leaves no new files" \
  sh -c '[ ! -e "$1/vornell.exe.new" ] && [ ! -e "$1/ffmpeg.exe.new" ]' - "$dir"
exec 3>&-
wait "$running" || true
running=
check "once it ended, the update goes through" \
  win "$tool" update "$windir\\vornell.exe" "$setup_win"
check "and replaces the pair" same_pair "$dir"

# A zip copy is updated in place and stays a zip copy.
portable="$WINEPREFIX/drive_c/portable vornell"
cp -r "$packaged" "$portable"
printf stale > "$portable/vornell.exe"
printf stale > "$portable/ffmpeg.exe"
check "update of a zip copy succeeds" \
  win "$tool" update 'C:\portable vornell\vornell.exe' "$setup_win"
check "update of a zip copy replaced the pair" same_pair "$portable"
check "a zip copy gets no uninstaller" test ! -e "$portable/uninstall.exe"
check "a zip copy's update leaves the installed copy's entry" \
  test "$(reg_value "$uninstall_key" InstallLocation)" = "$windir"

# A package that is a bare vornell.exe (with its debug information, as the build leaves it) is no
# installer: it replaces vornell.exe alone, as updates did before the installer.
check "a bare vornell.exe as the package replaces vornell.exe" \
  win "$tool" update 'C:\portable vornell\vornell.exe' "$(winpath "$build/vornell.exe")"
check "a bare vornell.exe is written as it is" cmp -s "$portable/vornell.exe" "$build/vornell.exe"

# A broken installer (cut short: its own integrity check fails) fails the update, changes nothing.
head -c "$(($(wc -c <"$setup") - 100000))" "$setup" > "$work/broken-setup.exe"
printf stale > "$portable/vornell.exe"
check "a broken installer fails the update" fails "$work/broken.err" \
  win "$tool" update 'C:\portable vornell\vornell.exe' "$(winpath "$work/broken-setup.exe")"
check "the broken installer's failure is reported" grep -q 'the installer failed' "$work/broken.err"
check "a broken installer leaves the files as they were" \
  sh -c '[ "$(cat "$1")" = stale ]' - "$portable/vornell.exe"

# --- uninstall, silently: the program goes, the settings stay
settings="$(folder '%APPDATA%')/vornell"
mkdir -p "$settings"
echo '{"delay_seconds": 5}' > "$settings/settings.json"
check "the program's run-at-startup entry is written" win "$tool" autostart "$windir\\vornell.exe"
check "Run value present before uninstalling" \
  test "$(reg_value "$run_key" vornell)" = "\"$windir\\vornell.exe\""
# The uninstaller copies itself to %TEMP% and runs from there, so the first process ends at once.
check "silent uninstall exits 0" win "$dir/uninstall.exe" /S
for _ in $(seq 1 120); do
  [ -e "$dir" ] || break
  sleep 0.5
done
check "uninstall removes the program's folder" test ! -e "$dir"
check "uninstall keeps the settings" test -s "$settings/settings.json"
check "uninstall removes the Run value" test -z "$(reg_value "$run_key" vornell || true)"
check "uninstall removes the Apps & features entry" \
  sh -c "! timeout 120 wine reg query '$uninstall_key' >/dev/null 2>&1"
check "uninstall removes the Start-menu entry" \
  test ! -e "$(folder '%APPDATA%')/Microsoft/Windows/Start Menu/Programs/vornell.lnk"
check "uninstall leaves a zip copy alone" test -f "$portable/ffmpeg.exe"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ] || exit 1
passed=1
