// What the recording benchmarks (kez_recording_bench, kez_live_bench) share:
// their cases (cameras x kbit/s), the cached H.264 clip of a bitrate, and
// the run of a case in a child process of its own (this program again, with
// --run-case), which answers with one "RESULT key=value ..." line on stdout.
//
// Thread safety: none needed; the benchmarks call these from one thread.
#ifndef BENCH_BENCH_COMMON_H_
#define BENCH_BENCH_COMMON_H_

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testsupport/media_clip.h"

namespace kez::bench {

// One case: this many cameras, each sending this many kbit/s.
struct Case {
  int cameras = 1;
  int kbps = 4000;
};

// "CAMERASxKBPS", 1 to 255 cameras of at least 16 kbit/s.
bool ParseCase(const std::string& text, Case* c);
// The non-empty parts of `text` between separators.
std::vector<std::string> Split(const std::string& text, char separator);
// The cases of a comma separated list; false, with the bad one named on
// stderr, when one does not parse.
bool ParseCases(const std::string& list, std::vector<Case>* cases);

// The clip a camera of `kbps` sends: 1080p at 2 Mbit/s and above, 360p
// below; `fps` frames a second with a key frame every second, 10 s long.
media::ClipSpec ClipFor(int kbps, int fps);

// The clips (H.264 for every case's bitrate, and IMA ADPCM audio when
// asked) made once in the cache, so that the children only read it.  False
// with the reason on stderr.
bool EnsureClips(const std::vector<Case>& cases, int fps, bool audio);

// What a child needs of the clips: the H.264 clip of the case and, when
// asked, the audio.  False with the reason on stderr.
bool LoadMedia(const media::ClipSpec& spec, bool audio, media::H264Clip* clip,
               media::WavData* wav);

// The key=value pairs of the first "RESULT " line of `out` (empty when there
// is none).
std::map<std::string, double> ParseResult(const std::string& out);

// Runs this program with `args` (after the program itself), and reads its
// RESULT line into *result.  False, with what the child wrote on stderr,
// when it could not run, failed or gave no result; `what` names the run in
// that message ("case 64x512", "case 1x4000 (copy run)").
bool RunChild(const std::vector<std::string>& args, const std::string& what,
              std::map<std::string, double>* result);

// The machine's load average over the last minute, 0 when unknown.
double LoadAverage();

}  // namespace kez::bench

#endif  // BENCH_BENCH_COMMON_H_
