#!/usr/bin/env bash
# The fault stage: the bounded sample of the fault sweep (cut archives, kills
# and write errors at chosen calls and offsets, random kills) against the
# built vek, then the sample of the extraction sweep (kills and write errors
# at every third write of unvek's extraction), then the sample of the
# power-cut sweep (the states a power loss can leave of traced appends, and
# the mutations of their syncs that it must catch). The whole sweeps are
# `python3 tests/fault/sweep.py --full`, `tests/fault/extract_sweep.py --full`
# and `tests/fault/powercut.py --full`.
# Usage: bash tests/fault/ci.sh ROOT BUILD
#   ROOT   the source tree; BUILD the normal build, with BUILD/vek/vek and
#          BUILD/unvek/unvek built
set -euo pipefail

root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

for tool in python3 strace prlimit; do
  if ! command -v "$tool" > /dev/null; then
    echo "fault sweep: $tool is missing (.ci/run installs it)" >&2
    exit 1
  fi
done

python3 "$root/tests/fault/sweep.py" --vek "$build/vek/vek"
python3 "$root/tests/fault/extract_sweep.py" --unvek "$build/unvek/unvek"
python3 "$root/tests/fault/powercut.py" --vek "$build/vek/vek" --unvek "$build/unvek/unvek"
python3 "$root/tests/powercut/sweep.py" --vek "$build/vek/vek" --unvek "$build/unvek/unvek" --forgetful "$build/tests/powercut/forgetful"
