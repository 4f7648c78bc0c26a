# Sourced by the FFmpeg build scripts: fetches and unpacks Debian 13's (trixie's) `ffmpeg` source
# package through a private source list, so the machine's apt configuration is left as it was; apt
# checks it against trixie's signed index, whose keys debian-archive-keyring carries. trixie itself,
# not trixie-security: the security archive's pool is not reachable from every machine that builds
# this, and trixie's point releases take its FFmpeg fixes in. The mirror is the one the machine
# already installs from.
#   fetch_trixie_ffmpeg WORK APT_DIR
# Sets: uri (the mirror), src (the unpacked source folder), dsc (its .dsc), version (the package's
# version), directory (its folder in the archive, empty when apt does not say).
fetch_trixie_ffmpeg() {
  _work=$1
  _apt_dir=$2
  _keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  mkdir -p "$_work" "$_apt_dir/lists/partial"
  uri=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  [ -n "$uri" ] || uri=http://deb.debian.org/debian
  cat > "$_apt_dir/sources.list" <<LIST
deb-src [signed-by=$_keyring] $uri trixie main
LIST
  _apt_opts="-o Dir::Etc::SourceList=$_apt_dir/sources.list -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists=$_apt_dir/lists -o APT::Sandbox::User=root"
  # shellcheck disable=SC2086
  if ! apt-get -qq $_apt_opts update; then
    echo "trixie's source index could not be fetched or verified with $_keyring" \
      "(a debian-archive-keyring with Debian 13's keys is needed)" >&2
    exit 1
  fi
  # shellcheck disable=SC2086
  (cd "$_work" && apt-get -qq $_apt_opts source ffmpeg >/dev/null)
  src=$(find "$_work" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)
  dsc=$(find "$_work" -maxdepth 1 -name 'ffmpeg_*.dsc' | head -n 1)
  if [ -z "$src" ] || [ -z "$dsc" ]; then echo "ffmpeg source not unpacked" >&2; exit 1; fi
  version=$(sed -n 's/^Version: *//p' "$dsc")
  # shellcheck disable=SC2086
  directory=$(apt-cache $_apt_opts showsrc ffmpeg \
    | awk -v v="$version" '/^Version:/ { ours = ($2 == v) } ours && /^Directory:/ { print $2; exit }')
}
