#!/usr/bin/env bash
# Runs a Windows test program under Wine:
#   run_under_wine.sh WINEPREFIX PROGRAM.exe [ARGS...]
# The prefix is made once (wineboot, under a lock, so that tests that start
# together share it).  Drive R: is a fresh folder for this run
# (KEZ_WIN_TEST_DRIVE tells the tests), removed afterwards.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then wineboot -i >/dev/null 2>&1; fi
) 9>"$prefix.lock"

drive=$(mktemp -d "${TMPDIR:-/tmp}/kez-wine-r.XXXXXX")
trap 'rm -rf "$drive"' EXIT
(
  flock 9
  ln -sfn "$drive" "$prefix/dosdevices/r:"
) 9>"$prefix.lock"
export KEZ_WIN_TEST_DRIVE=R
unset KEZ_EXE_FOLDER KEZ_DEBUG_OUTPUT
wine "$@"
