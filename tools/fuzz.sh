#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, and runs each for a while on a
# copy of its seed corpus.
#
#   tools/fuzz.sh                 every harness, 20 s each
#   tools/fuzz.sh -t 3600         every harness, an hour each
#   tools/fuzz.sh -t 600 ini_fuzzer exports_fuzzer
#   tools/fuzz.sh -s 1            from a fixed seed (what CI runs)
#
# A fault stops that harness, leaves its input as build/fuzz/out/<name>/crash-*
# and makes the script exit non-zero once every harness has run.  Put the
# input into fuzz/regressions/<name>/ with the fix: the ordinary test build
# replays it from then on.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=20
jobs="$(nproc)"
seed=0  # libFuzzer's: 0 picks one
while getopts "t:j:s:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    s) seed="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *) echo "usage: $0 [-t seconds] [-s seed] [-j build jobs] [harness...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

all=(ini_fuzzer never_recycle_fuzzer recycle_rows_fuzzer media_reader_fuzzer
     exports_fuzzer)
names=("$@")
[ ${#names[@]} -eq 0 ] && names=("${all[@]}")

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZ_BUILD_FUZZERS=ON \
  -DKEZ_SANITIZE=address,undefined -DKEZ_BUILD_TESTS=OFF \
  -DKEZ_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${names[@]}"

# The harnesses' working folders: libFuzzer ends a run without the clean-up
# of a normal exit, so they go where the next run empties them.
export TMPDIR="$PWD/build/fuzz/tmp"

failed=()
for name in "${names[@]}"; do
  rm -rf "$TMPDIR"
  mkdir -p "$TMPDIR"
  out="build/fuzz/out/$name"
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$out" "$corpus"
  cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  if [ -d fuzz/regressions/"$name" ]; then
    cp -n fuzz/regressions/"$name"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "== $name: ${seconds} s"
  # Leaks of the one-per-process objects the harnesses keep are not faults.
  if ! ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
      "build/fuzz/fuzz/$name" -max_total_time="$seconds" -seed="$seed" -timeout=25 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/" \
      "$corpus" 2>"$out/log.txt"; then
    failed+=("$name")
    tail -n 40 "$out/log.txt"
  fi
  grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec)" \
    "$out/log.txt" | sed "s/^/   /" || true
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "faults found by: ${failed[*]} (inputs in build/fuzz/out/)" >&2
  exit 1
fi
echo "no faults found"
