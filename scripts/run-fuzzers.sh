#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for a while.
#   scripts/run-fuzzers.sh BUILD SECONDS [NAME...]   (NAME: history_file, audio_file, …)
# Corpora grow in BUILD/fuzz-corpus/<name> (each target seeds its own), and
# crashing inputs land in BUILD/fuzz-findings/<name>/. Fails when a target
# found something: a crash, a sanitizer report, a leak, an input that takes
# longer than FUZZ_TIMEOUT seconds (1 by default) or more than 2 GB.
set -uo pipefail
build=${1:?build folder}
seconds=${2:-60}
shift 2 || true

targets=()
if [[ $# -gt 0 ]]; then
  for name in "$@"; do targets+=("$build/fuzz/fuzz_$name"); done
else
  for target in "$build"/fuzz/fuzz_*; do
    [[ -f $target && -x $target ]] && targets+=("$target")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in "${targets[@]}"; do
  [[ -x $target ]] || { echo "fuzz: no target $target" >&2; failed+=("$target"); continue; }
  name=$(basename "$target"); name=${name#fuzz_}
  corpus="$build/fuzz-corpus/$name"
  findings="$build/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings"
  # Whole model files are larger than libFuzzer's default cut of 1 MiB.
  extra=()
  [[ $name == model_loader ]] && extra+=(-max_len=16777216)
  echo "== fuzz $name for ${seconds}s"
  if PARLEN_FUZZ_SEEDS="$corpus" "$target" "$corpus" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-1}" \
       -rss_limit_mb=2048 -malloc_limit_mb=2048 "${extra[@]}" \
       -artifact_prefix="$findings/" -print_final_stats=1 > "$build/fuzz-$name.log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^#[0-9]+ +DONE" "$build/fuzz-$name.log" | tail -1
  else
    tail -40 "$build/fuzz-$name.log"
    echo "fuzz: $name found a problem: $(ls -t "$findings" | head -1) (log: $build/fuzz-$name.log)"
    failed+=("$name")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s) ran without finding anything"
