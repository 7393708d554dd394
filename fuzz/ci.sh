#!/usr/bin/env bash
# The fuzz stage: builds the four libFuzzer targets (fuzz/build.sh, a CMake
# build of its own), runs each for a fixed time on a copy of its seed corpus,
# then runs the damaged-archive check against the built binaries.
# Usage: bash fuzz/ci.sh ROOT BUILD
#   ROOT   the source tree; BUILD the normal build, with BUILD/vek/vek built
# FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail

root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
seconds=${FUZZ_SECONDS:-60}

# Everything goes to one directory outside the tree, the targets' build
# included, so that no build directory in the tree is touched. The targets
# write a file per execution, so their scratch files go to tmpfs when it has
# room to spare.
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-fuzz-ci-XXXXXX")
scratch="$work/tmp"
if [ -d /dev/shm ] && [ -w /dev/shm ] &&
   [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((256 * 1024)) ]; then
  scratch=$(mktemp -d /dev/shm/vek-fuzz-ci-XXXXXX)
fi
trap 'rm -rf "$work" "$scratch"' EXIT
mkdir -p "$scratch"

echo "-- building the fuzz targets"
# With clang's warnings as errors, as every build of CI (see .ci/run).
targets=$(CMAKE_COMPILE_WARNING_AS_ERROR=ON bash "$root/fuzz/build.sh" "$root" "$work/build" |
  tail -n 1)

failed=0
summary=()
for name in options walk append extract; do
  cp -r "$root/fuzz/corpus/$name" "$work/corpus-$name"
  dictionary="$root/fuzz/walk.dict"
  [ "$name" = options ] && dictionary="$root/fuzz/options.dict"
  [ "$name" = extract ] && dictionary="$root/fuzz/extract.dict"
  log="$work/$name.log"
  echo "-- fuzzing $name for ${seconds}s"
  status=0
  TMPDIR="$scratch" "$targets/${name}_fuzzer" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -dict="$dictionary" -print_final_stats=1 -artifact_prefix="$work/$name-" \
    "$work/corpus-$name" > "$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    failed=1
    summary+=("$name: FAILED with status $status after ${runs:-?} executions")
    echo "== $name failed; the end of its log:"
    tail -n 60 "$log"
    # The input that failed, so that it can be reproduced from this log alone.
    for artifact in "$work/$name"-*; do
      [ -f "$artifact" ] || continue
      echo "== $(basename "$artifact") (base64):"
      base64 "$artifact"
    done
  else
    summary+=("$name: ${runs:-?} executions (${speed:-?}/s), $(ls "$work/corpus-$name" | wc -l) corpus inputs, no failure")
  fi
done

echo "-- fuzz executions per target"
printf '   %s\n' "${summary[@]}"
[ "$failed" -eq 0 ] || { echo "fuzzing found a failure"; exit 1; }

echo "-- damaged archives"
binaries=("$build/vek/vek")
[ -x "$root/build-sanitize/vek/vek" ] && binaries+=("$root/build-sanitize/vek/vek")
for binary in "${binaries[@]}"; do
  python3 "$root/fuzz/damage.py" "$binary"
done
