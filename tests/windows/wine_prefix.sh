# Sourced by the Windows suites' drivers: the Wine prefix they share.
#   use_wine_prefix PREFIX      makes the prefix once (wineboot, under a lock,
#                               so that tests that start together share it)
#                               and exports what Wine needs to use it quietly
#   map_drive PREFIX LETTER DIR makes drive LETTER: the folder DIR
use_wine_prefix() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$1"
  (
    flock 9
    if [ ! -f "$1/system.reg" ]; then wineboot -i >/dev/null 2>&1; fi
  ) 9>"$1.lock"
  # The library's settings of the Linux side are none of the Windows host's.
  unset KEZ_EXE_FOLDER KEZ_DEBUG_OUTPUT KEZ_DRIVES KEZ_LOCK_DIR
}

map_drive() {
  (
    flock 9
    ln -sfn "$3" "$1/dosdevices/$2:"
  ) 9>"$1.lock"
}
