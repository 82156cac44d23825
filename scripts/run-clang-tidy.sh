#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy over every source of src/ and
# tests/ in the build's compile_commands.json. Exits non-zero when it finds
# anything.
#   scripts/run-clang-tidy.sh [build folder] [jobs] [path regex]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-$(nproc)}
filter=${3:-'/(src|tests)/.*\.cpp$'}
runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [[ -z $runner ]]; then
    echo "run-clang-tidy is not installed (scripts/setup-deps.sh lint)" >&2
    exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# GCC-only options in the compile commands are dropped for clang.
"$runner" -quiet -p "$build" -j "$jobs" -extra-arg=-Wno-unknown-warning-option \
    -extra-arg=-Wno-unused-command-line-argument "$filter" 2>/dev/null | tee "$out" | grep -E "warning:|error:" || true
count=$(grep -cE "(warning|error): .*\[[a-z-]+.*\]$" "$out" || true)
if [[ $count -gt 0 ]]; then
    echo "clang-tidy: $count finding(s)" >&2
    exit 1
fi
echo "clang-tidy: nothing found"
