#!/usr/bin/env bash
# Builds the four libFuzzer targets through CMake: a clang build of the tree
# with the sanitizers and VEK_FUZZ (see fuzz/CMakeLists.txt), of which only
# the `fuzzers` target is built.
# Usage: bash fuzz/build.sh [ROOT [OUT]]
#   ROOT  the source tree (default: the tree this script is in)
#   OUT   the build directory (default: a new temporary directory); the
#         targets land in OUT/fuzz
# Prints the directory of the targets last. CXX overrides the compiler.
set -euo pipefail

root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/vek-fuzz-build-XXXXXX")}

cmake -S "$root" -B "$out" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DVEK_SANITIZE=ON -DVEK_FUZZ=ON
cmake --build "$out" --target fuzzers -j"$(nproc)"

echo "$(cd "$out" && pwd)/fuzz"
