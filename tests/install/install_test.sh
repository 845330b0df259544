#!/usr/bin/env bash
# The library as its users get it, from an already built tree:
#   1. cmake --install into a scratch prefix puts exactly the files it
#      should there, the library with its SONAME;
#   2. the examples build against that prefix with find_package and with
#      pkg-config, and a recording made by each (one linked, one loading the
#      library with dlopen) plays and decodes cleanly (ffprobe, ffmpeg);
#   3. cpack makes the three Debian packages, with the files and Depends
#      they should have;
#   4. as root, the packages are installed with dpkg -i, kezctl status runs
#      from the package, a host links against the -dev package, and the
#      packages are purged again.  Step 4 is skipped (with a message) when
#      not root, or when a package of these names or one of their files is
#      on the machine already, so that nothing a developer installed is
#      overwritten or removed.  Runs of step 4 take turns on a lock.  An
#      interrupted run purges its packages on the way out; one that was
#      killed leaves a note ($state.packages), and the next run purges the
#      packages installed since that note was written.
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# (grep without -q in pipelines: -q would end it early and its writer would
# die of SIGPIPE, which pipefail reports as a failure.)

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kez-install-test.XXXXXX")
state=${KEZ_INSTALL_TEST_STATE:-/var/tmp/kez-install-test}
packages=(libkezlocalwriter1 libkezlocalwriter-dev kezctl)
installed=0

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

purge_packages() {
  dpkg --purge "${packages[@]}" >/dev/null || echo "dpkg --purge failed" >&2
  rm -f "$state.packages"
}

# Whether dpkg has the package in any state but "not installed".
installed_now() {
  local status
  status=$(dpkg-query -W -f '${db:Status-Status}' "$1" 2>/dev/null) || return 1
  [ -n "$status" ] && [ "$status" != not-installed ]
}

cleanup() {
  if [ "$installed" = 1 ]; then purge_packages; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- 1. cmake --install
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
library=$(cd "$prefix" && find . -name 'libKezLocalWriter.so.*.*.*' -type f | sed 's|^\./||')
[ -n "$library" ] || fail "cmake --install put no versioned libKezLocalWriter.so.X.Y.Z in $prefix"
libdir=$(dirname "$library")
version=${library##*/libKezLocalWriter.so.}
soname=libKezLocalWriter.so.${version%%.*}
expected=(
  bin/kezctl
  include/KezLocalWriter.h
  "$libdir/cmake/KezLocalWriter/KezLocalWriterConfig.cmake"
  "$libdir/cmake/KezLocalWriter/KezLocalWriterConfigVersion.cmake"
  "$libdir/cmake/KezLocalWriter/KezLocalWriterTargets.cmake"
  "$libdir/libKezLocalWriter.so"
  "$libdir/$soname"
  "$library"
  "$libdir/pkgconfig/KezLocalWriter.pc"
  share/doc/KezLocalWriter/README.md
)
for file in "${expected[@]}"; do
  [ -e "$prefix/$file" ] || fail "cmake --install did not install $file"
done
while IFS= read -r file; do
  case " ${expected[*]} " in *" $file "*) continue ;; esac
  case $file in
    "$libdir"/cmake/KezLocalWriter/KezLocalWriterTargets-*.cmake) ;;
    share/man/man1/kezctl.1*) ;;
    *) fail "cmake --install installed $file, which is not part of the installed form" ;;
  esac
done < <(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
readelf -d "$prefix/$library" | grep "(SONAME).*\[$soname\]" >/dev/null ||
  fail "$library does not have the SONAME $soname"
[ "$(readlink "$prefix/$libdir/libKezLocalWriter.so")" = "$soname" ] ||
  fail "libKezLocalWriter.so does not link to $soname"
echo "installed into $prefix: ${#expected[@]} files, $library with SONAME $soname"

# ---- 2. the examples against the prefix
cmake -S "$source/examples" -B "$scratch/examples-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log"; fail "the examples do not configure with find_package"; }
cmake --build "$scratch/examples-cmake" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "the examples do not build with find_package"; }
cp -r "$source/examples" "$scratch/examples-make"
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" make -s -C "$scratch/examples-make" \
  >"$scratch/make.log" 2>&1 ||
  { cat "$scratch/make.log"; fail "the examples do not build with pkg-config"; }
echo "examples built with find_package and with pkg-config"

media=$scratch/media
mkdir -p "$media"
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 \
  -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p -f h264 "$media/clip.h264"
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 \
  -ac 1 -ar 8000 -c:a adpcm_ima_wav -block_size 256 "$media/tone.wav"

# Records the clip with one example into FOLDER and checks that it plays.
record_and_check() {
  local name=$1 folder=$2
  shift 2
  mkdir -p "$scratch/locks"
  KEZ_LOCK_DIR=$scratch/locks KEZ_DEBUG_OUTPUT=$folder.log "$@" --size 320x240 \
    --audio "$media/tone.wav" "$media/clip.h264" "$folder" >"$folder.out" 2>&1 ||
    { cat "$folder.out"; fail "$name failed"; }
  grep -q "event FILE_RECORD: .*, 50 frames" "$folder.out" ||
    { cat "$folder.out"; fail "$name printed no FILE_RECORD event of 50 frames"; }
  local avi wav
  avi=$(find "$folder" -name '*.avi')
  wav=$(find "$folder" -name '*.wav')
  [ -n "$avi" ] && [ -n "$wav" ] || fail "$name wrote no AVI and WAV file into $folder"
  local video
  video=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$avi")
  [ "$video" = "h264,320,240,50" ] || fail "$name: ffprobe finds '$video' in $avi"
  [ -z "$(ffmpeg -nostdin -v error -i "$avi" -f null - 2>&1)" ] || fail "$name: $avi does not decode cleanly"
  [ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$wav")" = adpcm_ima_wav ] ||
    fail "$name: $wav is not IMA ADPCM audio"
  echo "$name: ${avi#"$folder"/} plays (h264 320x240, 50 frames), with its audio"
}
LD_LIBRARY_PATH="$prefix/$libdir" record_and_check "record_camera (pkg-config)" \
  "$scratch/recorded" "$scratch/examples-make/record_camera"
LD_LIBRARY_PATH="$prefix/$libdir" record_and_check "record_camera_dlopen (find_package)" \
  "$scratch/recorded-dlopen" "$scratch/examples-cmake/record_camera_dlopen"

# ---- 3. the Debian packages
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
declare -A deb
for package in "${packages[@]}"; do
  deb[$package]=$(find "$scratch/packages" -maxdepth 1 -name "${package}_*.deb")
  [ -n "${deb[$package]}" ] || fail "cpack made no package $package"
  echo "${deb[$package]##*/}: Depends: $(dpkg-deb -f "${deb[$package]}" Depends)"
done
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||; s|/$||'; }
has_file() {
  contents "${deb[$1]}" | grep -x "$2" >/dev/null || fail "$1 does not hold $2"
}
lacks_file() {
  if contents "${deb[$1]}" | grep -x "$2" >/dev/null; then fail "$1 holds $2"; fi
}
runtime_depends=$(dpkg-deb -f "${deb[libkezlocalwriter1]}" Depends)
for dependency in libc6 libsqlite3-0 libstdc++6; do
  [[ $runtime_depends == *"$dependency "* ]] ||
    fail "libkezlocalwriter1 does not depend on $dependency: $runtime_depends"
done
[[ $(dpkg-deb -f "${deb[kezctl]}" Depends) == *libsqlite3-0* ]] || fail "kezctl does not depend on libsqlite3-0"
[[ $(dpkg-deb -f "${deb[libkezlocalwriter-dev]}" Depends) == libkezlocalwriter1\ \(=\ * ]] ||
  fail "libkezlocalwriter-dev does not depend on its libkezlocalwriter1"
dpkg-deb --ctrl-tarfile "${deb[libkezlocalwriter1]}" | tar -t | grep shlibs >/dev/null ||
  fail "libkezlocalwriter1 has no shlibs file"
has_file libkezlocalwriter1 "usr/$libdir/$soname"
lacks_file libkezlocalwriter1 "usr/$libdir/libKezLocalWriter.so"
has_file libkezlocalwriter-dev "usr/$libdir/libKezLocalWriter.so"
has_file libkezlocalwriter-dev usr/include/KezLocalWriter.h
has_file libkezlocalwriter-dev "usr/$libdir/pkgconfig/KezLocalWriter.pc"
has_file libkezlocalwriter-dev "usr/$libdir/cmake/KezLocalWriter/KezLocalWriterConfig.cmake"
has_file kezctl usr/bin/kezctl

# ---- 4. dpkg -i, kezctl status, dpkg --purge
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED dpkg -i: not root (the packages were built and checked, not installed)"
  exit 0
fi
exec 9>"$state.lock"
if ! flock -w 300 9; then
  echo "SKIPPED dpkg -i: another run held $state.lock for 5 minutes"
  exit 0
fi
# A note left by a run that was killed: purge what it installed, that is the
# packages of ours whose dpkg file list is not older than the note.
if [ -e "$state.packages" ]; then
  left=()
  for package in "${packages[@]}"; do
    for list in /var/lib/dpkg/info/"$package".list /var/lib/dpkg/info/"$package":*.list; do
      if [ -e "$list" ] && [ ! "$list" -ot "$state.packages" ]; then left+=("$package"); fi
    done
  done
  if [ ${#left[@]} -gt 0 ]; then
    echo "purging what a killed run left installed: ${left[*]}"
    dpkg --purge "${left[@]}" >/dev/null || fail "dpkg --purge ${left[*]} failed"
  fi
  rm -f "$state.packages"
fi
for package in "${packages[@]}"; do
  if installed_now "$package"; then
    echo "SKIPPED dpkg -i: $package is installed on this machine already"
    exit 0
  fi
  while IFS= read -r file; do
    if [ -e "/$file" ] && [ ! -d "/$file" ]; then
      echo "SKIPPED dpkg -i: /$file exists already (an install of this library?)"
      exit 0
    fi
  done < <(contents "${deb[$package]}")
done
printf '%s\n' "${packages[@]}" >"$state.packages"
installed=1
dpkg -i "${deb[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i failed"; }
ldconfig -p | grep -F "$soname" >/dev/null || fail "ldconfig does not know $soname after dpkg -i"

export KEZ_DRIVES="d=$scratch/recorded" KEZ_EXE_FOLDER=$scratch/recorded KEZ_LOCK_DIR=$scratch/locks
/usr/bin/kezctl status --storage 'd:\recordings' >"$scratch/status.out" 2>&1 ||
  { cat "$scratch/status.out"; fail "kezctl status from the package failed"; }
grep -q 'd:\\recordings' "$scratch/status.out" ||
  { cat "$scratch/status.out"; fail "kezctl status does not list the storage folder"; }
echo "/usr/bin/kezctl status from the package:"
sed 's/^/  /' "$scratch/status.out"

# The -dev package's pkg-config file and CMake package, found where a
# system's are.
cc -o "$scratch/linked-to-package" "$source/examples/record_camera.c" "$source/examples/example_input.c" \
  $(pkg-config --cflags --libs KezLocalWriter) || fail "no host links with the -dev package's pkg-config file"
cmake -S "$source/examples" -B "$scratch/examples-package" -G Ninja >"$scratch/cmake-package.log" 2>&1 ||
  { cat "$scratch/cmake-package.log"; fail "find_package does not find the -dev package"; }
echo "a host links against the installed -dev package (pkg-config, find_package)"

purge_packages
installed=0
for package in "${packages[@]}"; do
  if installed_now "$package"; then
    fail "$package is still installed after dpkg --purge"
  fi
done
echo "packages installed, used and purged"
