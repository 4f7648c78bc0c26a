#!/bin/sh
# Renders the logo and the wordmark from their SVG sources into the PNGs that the page archive embeds.
# Needs rsvg-convert (Debian package librsvg2-bin) and the DejaVu fonts (fonts-dejavu-core).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(dirname "$here")
rsvg-convert -w 256 -h 256 -o "$out/vornell-logo.png" "$here/vornell-logo.svg"
rsvg-convert -h 96 -o "$out/vornell-wordmark.png" "$here/vornell-wordmark.svg"
echo "wrote $out/vornell-logo.png and $out/vornell-wordmark.png"
