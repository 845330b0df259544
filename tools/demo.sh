#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and records a demo
# through libKezLocalWriter.so: 2 cameras, 20 seconds, a new file every 10 s,
# with audio, into demo-output/ (emptied first).  Arguments are passed on to
# the demo host (build/release/tools/kez_demo_host --help lists them), for
# example: tools/demo.sh --cameras 4 --seconds 60 --no-realtime
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "${KEZ_JOBS:-$(nproc)}" --target kez_demo_host KezLocalWriter

rm -rf demo-output
mkdir demo-output
status=0
build/release/tools/kez_demo_host --output demo-output --cameras 2 --seconds 20 \
  --roll 10 --audio "$@" || status=$?

echo
echo "== Files in demo-output/"
find demo-output -type f \( -name '*.avi' -o -name '*.wav' -o -name '*.tl' -o -name '*.ini' -o -name '*.log' \) \
  -printf '%10s  %p\n' | sort -k2
first_avi=$(find demo-output -name '*.avi' | sort | head -n 1)
first_wav=$(find demo-output -name '*.wav' | sort | head -n 1)
if [ -n "$first_avi" ]; then
  echo
  echo "Play or inspect a recording:"
  echo "  ffplay '$first_avi'"
  echo "  ffprobe -hide_banner '$first_avi'"
  [ -n "$first_wav" ] && echo "  ffplay '$first_wav'"
  echo "  ffmpeg -v error -i '$first_avi' -f null -    # prints nothing when it decodes cleanly"
fi
exit $status
