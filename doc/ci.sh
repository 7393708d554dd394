#!/usr/bin/env bash
# Checks the manual page, builds the Debian package, checks it with lintian,
# installs it on this machine and runs the installed program and page.
set -euo pipefail
root=$1
build=$2
cd "$root"

echo "-- manual page renders without warnings"
if ! roff_out=$(groff -man -ww -z doc/vek.1 2>&1) || [ -n "$roff_out" ]; then
  printf '%s\n' "$roff_out"
  echo "FAIL: groff -man -ww -z doc/vek.1 reported problems" >&2
  exit 1
fi

echo "-- Debian package"
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/vek_*.deb)
dpkg-deb --info "$deb"
contents=$(dpkg-deb --contents "$deb")
printf '%s\n' "$contents"
grep -q ' \./usr/bin/vek$' <<<"$contents"
grep -q ' \./usr/share/man/man1/vek\.1\.gz$' <<<"$contents"
grep -q ' \./usr/share/doc/vek/copyright$' <<<"$contents"
grep -q ' \./usr/share/doc/vek/changelog\.gz$' <<<"$contents"

echo "-- lintian"
# Errors and warnings fail; the informational tags left are explained in
# cmake/packaging.cmake.
lintian --fail-on error,warning --display-info "$deb"

echo "-- installed package"
dpkg -i "$deb"
MANWIDTH=80 man -l /usr/share/man/man1/vek.1.gz > "$build/vek-man.txt"
grep -q '^EXIT STATUS' "$build/vek-man.txt"
help=$(vek -h)
expected=$(printf '\tauthor: The vek authors <vek@example.org>\n\tversion: Mon Jun 25 23:42:39 2012')
if [ "$help" != "$expected" ]; then
  echo "FAIL: the installed vek -h printed: $help" >&2
  exit 1
fi
echo "installed vek -h and man page work"
