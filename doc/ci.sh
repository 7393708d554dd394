#!/usr/bin/env bash
# Checks the manual pages, builds the Debian package, checks it with lintian,
# installs it in a private mount namespace, where /usr, /var and /etc are
# overlays kept under TMPDIR, and runs the installed programs and pages
# there: the machine itself is left as it was.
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
grep -q ' \./usr/share/bash-completion/completions/vek$' <<<"$contents"
grep -q ' \./usr/share/bash-completion/completions/unvek$' <<<"$contents"

echo "-- lintian"
# Errors and warnings fail; the informational tags left are explained in
# cmake/packaging.cmake.
lintian --fail-on error,warning --display-info "$deb"

echo "-- installed package, in a private mount namespace"
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"
export deb work
unshare --mount --propagation private bash -euo pipefail -c '
  for tree in usr var etc; do
    mkdir -p "$work/$tree/upper" "$work/$tree/work"
    mount -t overlay overlay \
      -o "lowerdir=/$tree,upperdir=$work/$tree/upper,workdir=$work/$tree/work" "/$tree"
  done
  dpkg -i "$deb"
  MANWIDTH=80 man -l /usr/share/man/man1/vek.1.gz > "$work/out/vek-man.txt"
  MANWIDTH=80 man -l /usr/share/man/man1/unvek.1.gz > "$work/out/unvek-man.txt"
  [ -f /usr/share/bash-completion/completions/vek ]
  [ -f /usr/share/bash-completion/completions/unvek ]
  vek -h > "$work/out/help.txt"
  unvek --version > "$work/out/version.txt"
'
grep -q '^EXIT STATUS' "$work/out/vek-man.txt"
grep -q '^EXIT STATUS' "$work/out/unvek-man.txt"
grep -q 'unvek(1)' "$work/out/vek-man.txt"
expected=$(printf '\tauthor: The vek authors <vek@example.org>\n\tversion: Mon Jun 25 23:42:39 2012')
if [ "$(cat "$work/out/help.txt")" != "$expected" ]; then
  echo "FAIL: the installed vek -h printed: $(cat "$work/out/help.txt")" >&2
  exit 1
fi
if [ "$(cat "$work/out/version.txt")" != "unvek $(dpkg-deb --field "$deb" Version)" ]; then
  echo "FAIL: the installed unvek --version printed: $(cat "$work/out/version.txt")" >&2
  exit 1
fi
echo "installed vek -h, unvek --version, both man pages and the completions work"
