#!/usr/bin/env bash
# Runs the fuzz targets of a VORNELL_FUZZ build one after the other, each for a bounded time.
#
#   fuzz/run_fuzzers.sh BUILD_DIR SECONDS [NAME...]     (NAME: flv, settings, router, ...; default all)
#
# Each target starts from its seeds in fuzz/corpus/NAME/ (read only) and from what earlier runs
# found in BUILD_DIR/fuzz/corpus/NAME/, where new inputs go. A crash, leak or timeout leaves its
# input in BUILD_DIR/fuzz/artifacts/NAME/ and the whole log in BUILD_DIR/fuzz/logs/NAME.log; the
# script prints one line per target and fails when any target failed. Re-run one input with
#   BUILD_DIR/fuzz/NAME_fuzzer FILE
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [NAME...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
source_dir=$(cd "$(dirname "$0")" && pwd)
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(flv settings json_body router update_manifest minisign)
fi

# The longest input each target is given: an FLV stream of a few dozen tags, one HTTP request with
# its body, a settings file, a manifest, a key and a signature.
max_len() {
  case $1 in
    flv) echo 16384 ;;
    *) echo 8192 ;;
  esac
}
dictionary() {
  case $1 in
    settings | json_body | update_manifest) echo "$source_dir/dicts/json.dict" ;;
    router) echo "$source_dir/dicts/http.dict" ;;
    minisign) echo "$source_dir/dicts/minisign.dict" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

passed=0
failed=0
for name in "${names[@]}"; do
  binary=$build/fuzz/${name}_fuzzer
  if [ ! -x "$binary" ]; then
    echo "fuzz $name: no $binary (build the target \"fuzzers\" first)" >&2
    failed=$((failed + 1))
    continue
  fi
  corpus=$build/fuzz/corpus/$name
  artifacts=$build/fuzz/artifacts/$name
  log=$build/fuzz/logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  dict=$(dictionary "$name")
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$name")"
        -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -n "$dict" ] && args+=(-dict="$dict")

  start=$(date +%s)
  "$binary" "${args[@]}" "$corpus" "$source_dir/corpus/$name" >"$log" 2>&1
  status=$?
  took=$(($(date +%s) - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  size=$(find "$corpus" -type f | wc -l)
  if [ $status -eq 0 ]; then
    passed=$((passed + 1))
    echo "fuzz $name: ok, ${took} s, ${runs:-?} inputs, $size in $corpus"
  else
    failed=$((failed + 1))
    echo "fuzz $name: FAILED (exit $status) after ${took} s; log $log; inputs kept:"
    ls -1 "$artifacts" | sed "s|^|  $artifacts/|"
    grep -m1 -E '^(==[0-9]+==ERROR|SUMMARY|fuzz check failed|.*runtime error)' "$log" | sed 's/^/  /'
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
