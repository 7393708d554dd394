#!/usr/bin/env bash
# Stress stage of CI: the checks that drive the vek binary (concurrency,
# changing sources, refused output), then the end-to-end suite under valgrind
# memcheck. Usage: bash tests/stress/ci.sh ROOT BUILD, with BUILD built.
set -euo pipefail
root=${1:?usage: ci.sh ROOT BUILD}
build=${2:?usage: ci.sh ROOT BUILD}
vek="$build/vek/vek"
e2e="$build/tests/e2e/e2e_tests"
for needed in "$vek" "$e2e"; do
  [ -x "$needed" ] || { echo "stress: $needed is not built" >&2; exit 1; }
done

echo "-- stress.py: concurrency, changing sources, refused output"
python3 "$root/tests/stress/stress.py" --vek "$vek"

echo "-- valgrind memcheck over the end-to-end suite"
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-valgrind-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Every process's report goes down one pipe, which every child inherits as
# descriptor 3: a log file per process would be opened by valgrind itself,
# where a run as nobody cannot reopen the file its pre-exec self made, a run
# with standard output closed would find the log on descriptor 1, and a run
# under a file-size limit would cut its own log short.
mkfifo "$work/log.fifo"
cat "$work/log.fifo" > "$work/valgrind.log" &
reader=$!
status=0
valgrind --trace-children=yes --vgdb=no --error-exitcode=99 \
  --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --log-fd=3 \
  "$e2e" 3> "$work/log.fifo" || status=$?
wait "$reader"
if [ "$status" -ne 0 ]; then
  echo "stress: the end-to-end suite failed under valgrind (status $status)" >&2
  grep -v '^==[0-9]*== ' "$work/valgrind.log" >&2 || true
fi

python3 - "$work/valgrind.log" <<'EOF' || status=1
"""Splits the valgrind log by process and fails on any error or leak."""
import re
import sys

log = sys.argv[1]
sections = {}
for line in open(log, "rb").read().decode(errors="replace").splitlines():
    found = re.match(r"==(\d+)== ?(.*)", line)
    if found:
        sections.setdefault(found.group(1), []).append(found.group(2))
bad = []
runs = 0
for pid, lines in sections.items():
    command = next((l for l in lines if l.startswith("Command: ")), "Command: (after fork)")
    summary = [l for l in lines if l.startswith("ERROR SUMMARY: ")]
    if re.match(r"Command: \S*/vek( |$)", command):
        runs += 1
    if not summary:
        bad.append((pid, command, "no error summary: the process ended before valgrind could"
                    " report", lines))
    elif not summary[-1].startswith("ERROR SUMMARY: 0 errors"):
        bad.append((pid, command, summary[-1], lines))
for pid, command, why, lines in bad:
    print("valgrind: process %s, %s: %s" % (pid, command, why))
    print("\n".join("    " + l for l in lines[:60]))
if runs == 0:
    print("valgrind: the log shows no run of vek")
    sys.exit(1)
print("valgrind: %d processes, %d of them runs of vek; %d with errors or leaks"
      % (len(sections), runs, len(bad)))
sys.exit(1 if bad else 0)
EOF
exit "$status"
