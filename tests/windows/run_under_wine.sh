#!/usr/bin/env bash
# Runs a Windows test program under Wine:
#   run_under_wine.sh WINEPREFIX PROGRAM.exe [ARGS...]
# The prefix is made once (wineboot, under a lock, so that tests that start
# together share it).  Drive R: is a fresh folder for this run
# (KEZ_WIN_TEST_DRIVE tells the tests), removed afterwards.
set -euo pipefail
prefix=$1
shift
source "$(dirname "$0")/wine_prefix.sh"
use_wine_prefix "$prefix"
drive=$(mktemp -d "${TMPDIR:-/tmp}/kez-wine-r.XXXXXX")
trap 'rm -rf "$drive"' EXIT
map_drive "$prefix" r "$drive"
export KEZ_WIN_TEST_DRIVE=R
wine "$@"
