#!/usr/bin/env bash
# The bash completions of vek and unvek, sourced as bash sources them and
# asked as bash asks them: what each offers for a few words typed so far.
# Usage: completion_test.sh SOURCE_DIR UNVEK
set -uo pipefail
source_dir=${1:?usage: completion_test.sh SOURCE_DIR UNVEK}
unvek=$(realpath "${2:?usage: completion_test.sh SOURCE_DIR UNVEK}")
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/here"
ln -s "$unvek" "$work/bin/unvek"
export PATH="$work/bin:$PATH"
cd "$work/here"
mkdir dir
touch a.vek notes.txt
# b.vek holds three empty entries: "include/a.h", "include/b h" and "top".
entry() { printf "\\x$(printf %02x ${#1})\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00%s" "$1"; }
{
  printf vek
  entry include/a.h
  entry 'include/b h'
  entry top
} >b.vek
# compopt works only inside a completion bash runs; here it need do nothing.
compopt() { :; }
source "$source_dir/doc/bash-completion/vek"
source "$source_dir/doc/bash-completion/unvek"

failures=0
# expect FUNCTION "WANTED" WORD...: the last word is the one being completed.
expect() {
  local function=$1 wanted=$2
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
  if [ "$got" != "$wanted" ]; then
    echo "FAIL: ${*@Q}: offered '$got', wanted '$wanted'" >&2
    failures=$((failures + 1))
  fi
}

expect _vek "--compress" vek --co
expect _vek "--decompress" vek --de
expect _vek "a.vek b.vek dir" vek -o ''
expect _vek "a.vek b.vek dir" vek -O ''
expect _vek "notes.txt" vek -c no
expect _unvek "--list" unvek --li
expect _unvek "--output=" unvek --out
expect _unvek "a.vek b.vek dir" unvek ''
expect _unvek "a.vek b.vek dir" unvek -o ''
expect _unvek "dir" unvek -C ''
expect _unvek "" unvek a.vek ''
expect _unvek "include/a.h include/b h top" unvek b.vek ''
expect _unvek "include/a.h include/b h" unvek -o b.vek inc
expect _unvek "include/b h" unvek -l --output=b.vek 'include/b'
expect _unvek "" unvek - ''
expect _unvek "--skip-old-files" unvek --sk
expect _unvek "--jobs=" unvek --jo
expect _unvek "" unvek -j ''
expect _unvek "a.vek b.vek dir" unvek -j 4 ''
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "completions offer what they should"
