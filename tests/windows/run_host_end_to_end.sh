#!/usr/bin/env bash
# The Windows host end to end, under Wine:
#   run_host_end_to_end.sh WINEPREFIX kez_library_host.exe KezLocalWriter.dll
# Puts the host and the library in a folder of their own, records two
# cameras with audio onto drive S: (a fresh folder), in two lives of the
# library one after the other, and checks with ffprobe
# and ffmpeg that every AVI and WAV file decodes cleanly with every frame,
# and that the repair journal and the timeline files are in the host's
# folder.  Then a host that exits with its streams open must end at once,
# leaving readable files.
set -euo pipefail
prefix=$1 host_exe=$2 dll=$3
for tool in ffmpeg ffprobe wine; do
  command -v $tool >/dev/null || { echo "$tool is missing"; exit 1; }
done
source "$(dirname "$0")/wine_prefix.sh"
use_wine_prefix "$prefix"

work=$(mktemp -d "${TMPDIR:-/tmp}/kez-wine-host.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/host" "$work/drive_s" "$work/media"
cp "$host_exe" "$dll" "$work/host/"
map_drive "$prefix" s "$work/drive_s"

frames=100  # 4 s at 25 frames a second, a key frame every second
ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 4 -c:v libx264 \
  -pix_fmt yuv420p -bf 0 -g 25 -x264-params aud=1:keyint=25:min-keyint=25:scenecut=0 \
  -f h264 "$work/media/clip.h264"
ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=8000:duration=4 \
  -ac 1 -ar 8000 -c:a adpcm_ima_wav -block_size 256 -f wav "$work/media/tone.wav"

wine "$work/host/$(basename "$host_exe")" 'S:\rec' \
  "$(winepath -w "$work/media/clip.h264")" "$(winepath -w "$work/media/tone.wav")"

failed=0
fail() { echo "FAILED: $*"; failed=1; }
for base in "$work"/drive_s/{rec,rec2}/RecordingSvr/VIDEOSERVER/winhost/Events; do
for camera in 01 02; do
  avi=$base/cam$camera/20230529/event202305291405090$camera.avi
  wav=$base/aud$camera/20230529/event202305291405090$camera.wav
  [ -f "$avi" ] || { fail "no $avi"; continue; }
  [ -f "$wav" ] || { fail "no $wav"; continue; }
  probe=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$avi")
  [ "$probe" = "h264,640,360,$frames" ] || fail "camera $camera video: $probe"
  log=$(ffmpeg -v error -i "$avi" -f null - 2>&1)
  [ -z "$log" ] || fail "camera $camera video does not decode cleanly: $log"
  probe=$(ffprobe -v error -select_streams a:0 \
    -show_entries stream=codec_name,sample_rate -of csv=p=0 "$wav")
  [ "$probe" = "adpcm_ima_wav,8000" ] || fail "camera $camera audio: $probe"
  log=$(ffmpeg -v error -i "$wav" -f null - 2>&1)
  [ -z "$log" ] || fail "camera $camera audio does not decode cleanly: $log"
done
done
journal=$work/host/KezRSW_Repair.ini
if [ -f "$journal" ]; then
  # Both files closed: the one by the host, the other by the unload.
  for camera in 1 2; do
    status=$(tr -d '\r' <"$journal" |
      sed -n "/^\[camera$camera\]/,/^\[/s/^file[0-9]*_open_status=//p")
    [ "$status" = 0 ] || fail "camera $camera's journal status: '$status'"
  done
else
  fail "no repair journal in the host's folder"
fi
timelines=$(find "$work/host" -name '20230529.tl' | wc -l)
[ "$timelines" -ge 2 ] || fail "timeline files in the host's folder: $timelines"

# A host that exits with its streams open and the library loaded: the
# process ends at once, and what was written stays readable.
mkdir -p "$work/exiting"
cp "$host_exe" "$dll" "$work/exiting/"
if ! timeout 120 wine "$work/exiting/$(basename "$host_exe")" 'S:\exit' \
    "$(winepath -w "$work/media/clip.h264")" "$(winepath -w "$work/media/tone.wav")" exit; then
  fail "the host that exits with open streams did not end cleanly"
fi
for camera in 01 02; do
  avi=$work/drive_s/exit/RecordingSvr/VIDEOSERVER/winhost/Events/cam$camera/20230529/event202305291405090$camera.avi
  [ -f "$avi" ] || { fail "no $avi"; continue; }
  probe=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "$avi")
  case $probe in
    h264,[1-9]*) ;;
    *) fail "camera $camera's file left open at exit: $probe" ;;
  esac
done

if [ $failed -ne 0 ]; then
  echo "host folder:"; find "$work/host" "$work/drive_s" | sed "s|$work/||"
  exit 1
fi
echo "two cameras recorded, the library freed with a stream open: files decode"
