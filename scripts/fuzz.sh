#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer harnesses in fuzz/ with clang into build-fuzz/ (or
# $ZODIDI_FUZZ_BUILD), replays every input kept in fuzz/regressions/<harness>/,
# then fuzzes each harness for a bounded time, starting from fuzz/corpus/<harness>/.
# An input that crashes, hangs, leaks or runs out of memory is copied into
# fuzz/regressions/<harness>/ and the script fails.
#
#   scripts/fuzz.sh                 60 seconds a harness
#   ZODIDI_FUZZ_SECONDS=600 scripts/fuzz.sh
#   ZODIDI_FUZZ_SEED=0 scripts/fuzz.sh   a random seed (libFuzzer's 0)
#   scripts/fuzz.sh decode_frame    only the harnesses named
#
# The seed is fixed by default: from the same corpus a run takes the same mutations
# on every machine, and a slower one mostly repeats the first part of what a faster
# one ran, so the test suite fails for what a change brought rather than by chance.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ZODIDI_FUZZ_BUILD:-$repo/build-fuzz}
seconds=${ZODIDI_FUZZ_SECONDS:-60}
seed=${ZODIDI_FUZZ_SEED:-1}
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(parse_arguments decode_frame)

"$repo/scripts/setup.sh" clang-14 libclang-rt-14-dev

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZODIDI_FUZZ=ON \
  -DZODIDI_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzzer"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# Sanitizer reports end the harness; libFuzzer then writes the input that caused them.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Known leaks inside ImageMagick, listed with the inputs that show them.
export LSAN_OPTIONS=suppressions=$repo/fuzz/lsan.supp:print_suppressions=0
flags=(-rss_limit_mb=2048 -timeout=10)
failed=0
for h in "${harnesses[@]}"; do
  fuzzer="$build/fuzz/${h}_fuzzer"
  kept="$repo/fuzz/regressions/$h"
  work="$build/fuzz-work/$h"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  export TMPDIR="$work/tmp"

  shopt -s nullglob
  cases=("$kept"/*)
  shopt -u nullglob
  if [ ${#cases[@]} -gt 0 ]; then
    echo "== $h: replaying ${#cases[@]} kept input(s)"
    if ! "$fuzzer" "${flags[@]}" "${cases[@]}" >"$work/replay.log" 2>&1; then
      tail -n 40 "$work/replay.log"
      echo "== $h: a kept input still fails (log: $work/replay.log)"
      failed=1
    fi
  fi

  echo "== $h: fuzzing for $seconds s"
  rm -f "$work/artifacts"/*
  # New inputs go to the first folder, in the build; the seed corpus stays as it is.
  if "$fuzzer" "${flags[@]}" -seed="$seed" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" "$repo/fuzz/corpus/$h" \
      >"$work/fuzz.log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done)' "$work/fuzz.log" || true
  else
    tail -n 60 "$work/fuzz.log"
    mkdir -p "$kept"
    for a in "$work/artifacts"/*; do
      [ -e "$a" ] || continue
      cp "$a" "$kept/"
      echo "== $h: kept $kept/$(basename "$a")"
    done
    echo "== $h: failed (log: $work/fuzz.log)"
    failed=1
  fi
done
exit $failed
