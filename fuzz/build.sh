#!/usr/bin/env bash
# Builds the four fuzz targets with clang and libFuzzer.
# Usage: bash fuzz/build.sh [ROOT [OUT]]
#   ROOT  the source tree (default: the tree this script is in)
#   OUT   where the objects and binaries go (default: a new temporary
#         directory); it must lie outside the tree
# Prints the output directory last. CXX overrides the compiler.
set -euo pipefail

root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/vek-fuzz-build-XXXXXX")}
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)
cxx=${CXX:-clang++}

common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=all
        -fmacro-prefix-map="$root/=" -I "$root" -include "$root/fuzz/source_location.h"
        -Wall -Wextra)
# The library is instrumented for coverage but gets its main from the target.
library=(-fsanitize=fuzzer-no-link,address,undefined)
target=(-fsanitize=fuzzer,address,undefined)

# unvek's run prints the project's version, which the build defines.
version=$(sed -n 's/^project(vek VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
common+=(-DVEK_VERSION="\"$version\"")

# Every library source, so that a file added to a library needs no line here.
sources=("$root"/io/*.cpp "$root"/cli/*.cpp "$root"/vek/*.cpp "$root"/unvek/*.cpp)
# The programs' mains come from the fuzz targets instead.
sources=("${sources[@]/"$root/vek/main.cpp"}")
sources=("${sources[@]/"$root/unvek/main.cpp"}")
pids=()
objects=()
for source in "${sources[@]}"; do
  [ -n "$source" ] || continue
  object="$out/obj/$(basename "$(dirname "$source")")_$(basename "$source" .cpp).o"
  objects+=("$object")
  "$cxx" "${common[@]}" "${library[@]}" -c "$source" -o "$object" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

pids=()
for name in options walk append extract; do
  "$cxx" "${common[@]}" "${target[@]}" "$root/fuzz/${name}_fuzzer.cpp" "${objects[@]}" \
    -o "$out/${name}_fuzzer" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

echo "$out"
