#!/usr/bin/env bash
# Checks the manual pages, builds the Debian package, checks it with lintian,
# installs it on this machine and runs the installed programs and pages.
set -euo pipefail
root=$1
build=$2
cd "$root"

echo "-- manual pages render without warnings"
for page in doc/vek.1 doc/unvek.1; do
  if ! roff_out=$(groff -man -ww -z "$page" 2>&1) || [ -n "$roff_out" ]; then
    printf '%s\n' "$roff_out"
    echo "FAIL: groff -man -ww -z $page reported problems" >&2
    exit 1
  fi
done

echo "-- unvek.1 names every option of the usage text"
usage=$("$build/unvek/unvek" --help)
for option in $(grep -o -- '--[a-z]*' <<<"$usage" | sort -u); do
  if ! grep -qF -- "${option//-/\\-}" doc/unvek.1; then
    echo "FAIL: doc/unvek.1 does not describe $option" >&2
    exit 1
  fi
done

echo "-- Debian package"
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/vek_*.deb)
dpkg-deb --info "$deb"
contents=$(dpkg-deb --contents "$deb")
printf '%s\n' "$contents"
grep -q ' \./usr/bin/vek$' <<<"$contents"
grep -q ' \./usr/share/man/man1/vek\.1\.gz$' <<<"$contents"
grep -q ' \./usr/bin/unvek$' <<<"$contents"
grep -q ' \./usr/share/man/man1/unvek\.1\.gz$' <<<"$contents"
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
MANWIDTH=80 man -l /usr/share/man/man1/unvek.1.gz > "$build/unvek-man.txt"
grep -q '^EXIT STATUS' "$build/unvek-man.txt"
grep -q 'unvek(1)' "$build/vek-man.txt"
help=$(vek -h)
expected=$(printf '\tauthor: The vek authors <vek@example.org>\n\tversion: Mon Jun 25 23:42:39 2012')
if [ "$help" != "$expected" ]; then
  echo "FAIL: the installed vek -h printed: $help" >&2
  exit 1
fi
version=$(unvek --version)
if [ "$version" != "unvek $(dpkg-deb --field "$deb" Version)" ]; then
  echo "FAIL: the installed unvek --version printed: $version" >&2
  exit 1
fi
echo "installed vek -h, unvek --version and both man pages work"
