#!/usr/bin/env bash
# The tree recipe that the README and both manuals give, run as written on a
# small tree with links, spaces, newlines and a dangling link: it stores every
# regular file and every link to one, goes on past what it cannot store, and
# --compare then finds nothing that differs; extracted, every stored path
# holds its file's bytes. The documents must show the recipe word for word.
# Usage: recipe_test.sh SOURCE_DIR VEK UNVEK
set -euo pipefail
usage='usage: recipe_test.sh SOURCE_DIR VEK UNVEK'
source_dir=${1:?$usage}
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-recipe-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$(realpath "${2:?$usage}")" "$work/bin/vek"
ln -s "$(realpath "${3:?$usage}")" "$work/bin/unvek"
export PATH="$work/bin:$PATH"

store='find DIR -xtype f -print0 | xargs -0 -r -s 2000000 vek -c -o backup.vek'
check='unvek --compare -o backup.vek'
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for document in README.md doc/vek.1 doc/unvek.1; do
  # The manuals escape their minus signs.
  text=$(sed 's/\\-/-/g' "$source_dir/$document")
  for line in "$store" "$check"; do
    grep -qF -- "$line" <<<"$text" || fail "$document does not show: $line"
  done
done

cd "$work"
mkdir -p DIR/sub/deeper DIR/'with space' outside
printf 'plain' >DIR/plain
printf 'spaced' >DIR/'with space'/'a file'
printf 'new\nline' >DIR/sub/$'line\nbreak'
printf 'deep' >DIR/sub/deeper/deep
printf 'far' >outside/far
: >DIR/empty
ln -s plain DIR/link-to-file
ln -s ../../outside/far DIR/sub/link-outside
ln -s nowhere DIR/dangling
ln -s sub DIR/link-to-directory
ln -s . DIR/sub/loop
ln -s loop-b DIR/loop-a
ln -s loop-a DIR/loop-b
mkfifo DIR/fifo
: >backup.vek

# find tells of the two links that lead round in a circle, and goes on; the
# pipeline's status is then find's 1, which the check below ignores.
stored=$(set +o pipefail; eval "$store" 2>&1) || fail "the recipe failed: $stored"
[ "$(grep -c 'Too many levels of symbolic links' <<<"$stored")" = 2 ] ||
  fail "find said: $stored"
declare -A names=()
while IFS= read -r -d '' name; do names[$name]=1; done < <(unvek -l0 -o backup.vek)
[ "${#names[@]}" = 7 ] || fail "stored ${#names[@]} entries, not 7: ${!names[*]@Q}"
for name in DIR/empty DIR/link-to-file DIR/plain DIR/sub/deeper/deep DIR/sub/link-outside \
  'DIR/with space/a file' $'DIR/sub/line\nbreak'; do
  [ -n "${names[$name]:-}" ] || fail "${name@Q} is not stored"
done

compared=$(eval "$check") || fail "--compare ended with status $?: $compared"
[ "$compared" = "7 entries compared, 0 differ" ] || fail "--compare said: $compared"

mkdir out
unvek -o backup.vek -C out
for name in plain empty link-to-file sub/deeper/deep sub/link-outside 'with space/a file' \
  $'sub/line\nbreak'; do
  cmp -s "DIR/$name" "out/DIR/$name" || fail "out/DIR/${name@Q} differs from DIR/${name@Q}"
  [ ! -L "out/DIR/$name" ] || fail "out/DIR/${name@Q} is a link"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "the tree recipe stores, compares and extracts as its documents say"
