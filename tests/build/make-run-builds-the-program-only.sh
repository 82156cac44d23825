#!/usr/bin/env bash
# `make run` on a clean build directory builds what the program needs and
# nothing else: no test, fuzz target or benchmark; it configures the folder
# without the tests and installs no test tool. The configure step runs for
# real; of the build step, ninja lists every command it would run.
#   make-run-builds-the-program-only.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?the source folder}" && pwd)
build=$(mktemp -d "${TMPDIR:-/tmp}/parlen-run-build.XXXXXX")
trap 'rm -rf "$build"' EXIT

# Run from make test: the outer make's job server is not ours.
unset MAKEFLAGS MFLAGS MAKELEVEL

fail() { echo "FAIL: $*" >&2; exit 1; }

# What make run does, without doing it.
plan=$(make --no-print-directory -n -C "$src" run BUILD="$build" JOBS=1)
builds=$(grep -E '^cmake --build ' <<<"$plan" || true)
[[ -n $builds ]] || fail "make run builds nothing:"$'\n'"$plan"
targets=()
while read -r line; do
    [[ $line == *" --target "* ]] || fail "make run builds every target: $line"
    read -r -a named <<<"${line##* --target }"
    targets+=("${named[@]}")
done <<<"$builds"

# It installs what building and running need, not the tests' set.
setups=$(grep -E 'setup-deps\.sh' <<<"$plan" || true)
[[ -n $setups ]] || fail "make run does not run scripts/setup-deps.sh:"$'\n'"$plan"
grep -E 'setup-deps\.sh +[a-z]' <<<"$setups" && fail "make run installs more than building and running need: $setups"

# It configures the new folder, without the tests (GoogleTest is the tests'
# own package): its configure step, run here.
configure=$(grep -E '^cmake -S ' <<<"$plan" || true)
[[ $(wc -l <<<"$configure") == 1 && -n $configure ]] || fail "make run does not configure once:"$'\n'"$plan"
(cd "$src" && eval "$configure")
grep -qx 'PARLEN_BUILD_TESTS:BOOL=OFF' "$build/CMakeCache.txt" || fail "make run configures a new folder with the tests"
commands=$(ninja -C "$build" -t commands "${targets[@]}")
# Paths only: the two folders' own names say nothing.
relative=${commands//"$build"/BUILD}
relative=${relative//"$src"/SOURCE}

extra=$(grep -n -E '(^|[ /])(tests|fuzz|bench)/' <<<"$relative" | head -n 5 || true)
[[ -z $extra ]] || fail "make run builds tests, fuzz targets or benchmarks (${targets[*]}):"$'\n'"$extra"
for program in src/app/parlen src/trigger/parlen-trigger; do
    grep -q -E -- "-o $program( |$)" <<<"$relative" || fail "make run does not build $program"
done
echo "make run builds ${targets[*]}: $(wc -l <<<"$commands") commands, none of a test"
