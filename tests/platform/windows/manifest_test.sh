#!/bin/sh
# The application manifest is compiled into vornell.exe's resources: per-monitor-v2 DPI awareness,
# Windows 10/11 as supported systems, Common Controls 6 and UTF-8 as the active code page. What
# Windows makes of it (sharp windows at 125 %, WM_DPICHANGED) only a real Windows shows.
#   manifest_test.sh VORNELL_EXE OBJCOPY
set -eu
exe=$1
objcopy=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$objcopy" -O binary --only-section=.rsrc "$exe" "$work/rsrc.bin"
status=0
for wanted in \
  '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>' \
  '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
  '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>' \
  '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>'; do
  if ! grep -qF "$wanted" "$work/rsrc.bin"; then
    echo "not in vornell.exe's resources: $wanted" >&2
    status=1
  fi
done
# The manifest is resource 1 of type RT_MANIFEST (24): its directory entry names type 24.
python3 - "$work/rsrc.bin" <<'PY' || status=1
import struct, sys
data = open(sys.argv[1], 'rb').read()
count = sum(struct.unpack_from('<HH', data, 12))
ids = [struct.unpack_from('<I', data, 16 + 8 * i)[0] for i in range(count)]
if 24 not in ids:
    sys.exit("no RT_MANIFEST resource type in vornell.exe (types: %s)" % ids)
PY
[ $status -eq 0 ] && echo "manifest embedded"
exit $status
