#!/usr/bin/env bash
# Builds every configuration and runs every test in each:
#   release  64-bit, optimised
#   asan     64-bit with AddressSanitizer and UndefinedBehaviorSanitizer
#   x86      32-bit x86 (cmake/toolchains/i686-linux.cmake)
#   tsan     64-bit with ThreadSanitizer
#   fuzz     the libFuzzer harnesses, clang with ASan and UBSan, each run
#            KEZ_FUZZ_SECONDS (default 20) from a fixed seed (tools/fuzz.sh)
#   win      32-bit Windows: KezLocalWriter.dll cross-built with MinGW-w64
#            (cmake/toolchains/i686-w64-mingw32.cmake), its suites run under
#            Wine in a prefix of the build folder (tests/windows)
# KEZ_CONFIGS="release x86" picks some; KEZ_JOBS sets the parallelism;
# KEZ_BUILD_ROOT (default build) is where the build folders go.
# Tests labelled "slow" (files past 1 GiB and the like) run in release only.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

jobs=${KEZ_JOBS:-$(nproc)}
configs=${KEZ_CONFIGS:-"release asan x86 tsan fuzz win"}

for config in $configs; do
  if [ "$config" = fuzz ]; then
    echo "==== fuzz"
    tools/fuzz.sh -t "${KEZ_FUZZ_SECONDS:-20}" -s 1 -j "$jobs"
    continue
  fi
  dir=${KEZ_BUILD_ROOT:-build}/$config
  args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  ctest_args=(--output-on-failure --no-tests=error -j "$jobs")
  run=()
  case $config in
    release) ;;
    asan) args+=(-DKEZ_SANITIZE=address,undefined -DKEZ_BUILD_BENCH=OFF); ctest_args+=(-LE slow) ;;
    x86) args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux.cmake -DKEZ_BUILD_BENCH=OFF); ctest_args+=(-LE slow) ;;
    win) args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake -DKEZ_BUILD_BENCH=OFF) ;;
    # ThreadSanitizer cannot map its shadow memory under full address-space
    # randomisation on recent kernels; setarch -R turns it off for the run.
    tsan) args+=(-DKEZ_SANITIZE=thread -DKEZ_BUILD_BENCH=OFF); ctest_args+=(-LE slow)
          if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi ;;
    *) echo "unknown configuration $config" >&2; exit 2 ;;
  esac
  echo "==== $config"
  cmake -S . -B "$dir" "${args[@]}"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && "${run[@]}" ctest "${ctest_args[@]}")
done
echo "==== all configurations passed: $configs"
