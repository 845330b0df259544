// Real media for tests, the demo host and the benchmark: H.264 clips and
// IMA ADPCM audio generated with ffmpeg and cached on disk, an Annex-B
// splitter that cuts an H.264 stream into the access units a camera sends
// as frames, a reader for the data chunk of a WAV file, and wrappers around
// ffprobe/ffmpeg that report what a player would find in a recording.
//
// Uses no library code and no test framework, so that the shared-library
// tests, tools/ and bench/ can all link it.  ffmpeg and ffprobe are needed at
// run time only; every operation that needs them reports a missing tool as
// an error (tests turn it into GTEST_SKIP with ToolsMissing()).
//
// Thread safety: every function may be called from any thread.  Two
// processes may fill the same cache folder at once: files appear there only
// complete (written under a temporary name, then renamed).
#ifndef TESTS_TESTSUPPORT_MEDIA_CLIP_H_
#define TESTS_TESTSUPPORT_MEDIA_CLIP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kez::media {

// ---------------------------------------------------------------------------
// Running programs.

struct CommandResult {
  bool started = false;  // false: the program could not be run at all
  int exitCode = -1;     // 128 + signal when it was killed
  std::string out;       // everything it wrote to stdout
  std::string err;       // everything it wrote to stderr
  bool ok() const { return started && exitCode == 0; }
};

// Runs argv[0] (looked up in PATH) with the arguments, no shell involved,
// stdin from /dev/null; waits for it and collects both outputs.
CommandResult RunCommand(const std::vector<std::string>& argv);

// True when `ffmpeg -version` and `ffprobe -version` both run (checked once).
bool HaveFfmpeg();
// True when ffmpeg lists the encoder (for example "libx264", "adpcm_ima_wav").
bool HaveEncoder(const std::string& name);
// Empty when ffmpeg, ffprobe, libx264 and adpcm_ima_wav are all there;
// otherwise a sentence that says what is missing (a reason to skip).
std::string ToolsMissing();

// The folder generated media are cached in: $KEZ_MEDIA_CACHE, else
// $XDG_CACHE_HOME/kezlocalwriter/media, else ~/.cache/kezlocalwriter/media,
// else /tmp/kezlocalwriter-media-<uid>, which is also used when the chosen
// folder cannot be created.  Created when missing.
std::string DefaultCacheFolder();

// ---------------------------------------------------------------------------
// H.264 clips.

struct ClipSpec {
  int width = 640;
  int height = 360;
  int fps = 25;
  int fpsDivisor = 1;  // frames per second = fps / fpsDivisor (12.5: 25, 2)
  double seconds = 10;
  int bitrateKbps = 4000;
  int gop = 25;      // a key frame (IDR) every `gop` frames, exactly
  int slices = 0;    // slices per picture; 0: the encoder's default (1)
  bool aud = false;  // access unit delimiters before every picture
};

// Generates (once) the clip `spec` describes, testsrc2 encoded with libx264
// without B-frames, as a raw Annex-B stream in `cacheFolder`, and sets
// `*path`.  Returns false with `*error` set when ffmpeg fails or is missing.
bool EnsureH264Clip(const ClipSpec& spec, const std::string& cacheFolder,
                    std::string* path, std::string* error);

struct VideoInfo {
  std::string codec;  // ffprobe's codec_name, "h264"
  int width = 0;
  int height = 0;
  double fps = 0;  // r_frame_rate of the first video stream
};

// Turns any file with a video stream into a raw H.264 Annex-B stream in the
// cache: H.264 is copied (mp4toannexb), anything else re-encoded with
// libx264 (one key frame a second, no B-frames).  `*info` describes the
// input's first video stream.
bool PrepareH264Input(const std::string& input, const std::string& cacheFolder,
                      std::string* annexBPath, VideoInfo* info,
                      std::string* error);

// One access unit (one picture) of an Annex-B stream: the bytes from its
// first start code up to the next access unit, start codes included.
struct AccessUnit {
  size_t offset = 0;
  size_t size = 0;
  bool key = false;  // contains an IDR slice (NAL type 5)
  // NAL unit types in order, for tests and diagnostics.
  std::vector<uint8_t> nalTypes;
};

// Cuts an Annex-B stream into access units.  A new unit begins with an
// access unit delimiter, or, once the current unit holds a slice, with an
// SPS, PPS, SEI or prefix NAL unit or with a slice whose first_mb_in_slice
// is 0 (the first slice of the next picture).  So SPS/PPS travel with the
// key frame that follows them.  Bytes before the first start code are
// dropped; an empty or start-code-free input gives no units.
std::vector<AccessUnit> SplitAccessUnits(std::string_view stream);

struct H264Clip {
  std::string bytes;
  std::vector<AccessUnit> units;
  std::string_view Unit(size_t index) const {
    return std::string_view(bytes).substr(units[index].offset,
                                          units[index].size);
  }
  uint64_t TotalBytes() const;
  size_t KeyFrameCount() const;
};

// Reads an Annex-B file and splits it.  False when the file cannot be read or
// holds no access unit.
bool LoadH264Clip(const std::string& path, H264Clip* clip, std::string* error);

// ---------------------------------------------------------------------------
// IMA ADPCM audio.

struct WavFormat {
  uint16_t formatTag = 0;  // 0x11 for IMA ADPCM
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t avgBytesPerSecond = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t samplesPerBlock = 0;  // from the format's extra bytes, 0 if none
};

struct WavData {
  WavFormat format;
  std::string data;  // the bytes of the "data" chunk
  size_t BlockCount() const {
    return format.blockAlign ? data.size() / format.blockAlign : 0;
  }
  std::string_view Block(size_t index) const {
    return std::string_view(data).substr(index * format.blockAlign,
                                         format.blockAlign);
  }
};

// Generates (once) `seconds` of a 440 Hz tone as IMA ADPCM, 8000 Hz mono,
// 256-byte blocks of 505 samples, in a WAV file in `cacheFolder`.
bool EnsureAdpcmClip(double seconds, const std::string& cacheFolder,
                     std::string* path, std::string* error);

// Parses a RIFF WAVE file: its "fmt " chunk and the bytes of its "data"
// chunk.  False on anything that is not a complete WAVE file with both
// chunks (a data chunk cut short by the end of the file is an error).
bool ParseWav(std::string_view file, WavData* wav, std::string* error);
bool ReadWav(const std::string& path, WavData* wav, std::string* error);

// ---------------------------------------------------------------------------
// What ffprobe and ffmpeg find in a file.

struct StreamProbe {
  bool ok = false;    // ffprobe ran and found the stream
  std::string error;  // why not, when !ok
  std::string codec;  // codec_name
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  int64_t frames = -1;  // decoded frames (video: -count_frames) or
                        // packets (audio, or video with decode = false)
  double duration = 0;  // format duration in seconds, 0 when unknown
};

// The first video stream.  With `decode` the frame count is the number of
// frames the decoder produced (nb_read_frames), otherwise the number of
// packets the demuxer read (nb_read_packets, much faster on big files).
StreamProbe ProbeVideo(const std::string& path, bool decode = true);
// The first audio stream; `frames` is the packet count.
StreamProbe ProbeAudio(const std::string& path);

// How a player times a video stream: ffprobe's frame rates (as the
// fractions it prints and as numbers), the stream's and the file's
// duration, and the stream's frame count as the header states it.
struct TimingProbe {
  bool ok = false;
  std::string error;
  std::string rFrameRate;  // "25/1"
  std::string avgFrameRate;
  double rFps = 0;
  double avgFps = 0;
  double streamDuration = 0;  // 0 when unknown
  double duration = 0;        // the format's
  int64_t frames = -1;        // nb_frames, -1 when not stated
};

// Video stream number `videoStream` (0: the first) of the file.
TimingProbe ProbeTiming(const std::string& path, int videoStream = 0);

// Indexes (0-based, decode order) of the key-frame packets of the first
// video stream.  Empty with `*error` set when ffprobe fails.
std::vector<int64_t> ProbeKeyFrames(const std::string& path,
                                    std::string* error = nullptr);

// Decodes the whole file with `ffmpeg -v <logLevel> -i path -f null -` and
// returns what ffmpeg printed.  With "error" the text is empty for a clean
// file; "warning" shows what the default log level adds about the file
// itself (the default level also prints banners and statistics, which say
// nothing about the file).  `*ok` is set to whether ffmpeg exited with 0.
std::string DecodeLog(const std::string& path, const std::string& logLevel,
                      bool* ok = nullptr);

}  // namespace kez::media

#endif  // TESTS_TESTSUPPORT_MEDIA_CLIP_H_
