/*
 * Makes and inspects test media by running the ffmpeg and ffprobe programs, and parses H.264 and
 * WAV bytes directly. Each external command goes through RunCommand, which returns the exit code
 * and both output streams. The clip makers derive a file name from their parameters and let
 * MakeCached run the encoder only when that file is absent. The probes ask ffprobe for flat
 * key=value text, or csv for key frames, and convert the fields they need. Loading a clip splits
 * its byte stream into access units that refer to it by offset.
 */
#include "testsupport/media_clip.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

extern char** environ;

namespace kez::media {
namespace {

namespace fs = std::filesystem;

// Bumped whenever the way a cached file is made changes, so that stale
// files of an older recipe are never picked up.
constexpr int kCacheRecipe = 1;

// Descriptors below zero count as closed, and both are set to -1 afterwards, so RunCommand can
// call this with one end already closed.
void ClosePipe(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
  fds[0] = fds[1] = -1;
}

// An empty file counts as read and gives an empty string; only a failed open or a read error
// returns false.
bool ReadFile(const std::string& path, std::string* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *contents = out.str();
  return !in.bad();
}

// Makes `target` with `produce(temporary path)` unless it exists already.
// The temporary name is unique per process and call, so two producers never
// write the same file, and `target` appears only once it is complete.
bool MakeCached(
    const std::string& target,
    const std::function<bool(const std::string&, std::string*)>& produce,
    std::string* error) {
  std::error_code ec;
  // A zero-length target counts as missing and is made again.
  if (fs::exists(target, ec) && fs::file_size(target, ec) > 0) return true;
  fs::create_directories(fs::path(target).parent_path(), ec);
  static std::atomic<int> counter{0};
  fs::path final_path(target);
  std::string temporary =
      (final_path.parent_path() /
       (".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
        "-" + final_path.filename().string()))
          .string();
  // A failed producer may leave a partial file behind, so the temporary is removed before the
  // failure is reported.
  if (!produce(temporary, error)) {
    fs::remove(temporary, ec);
    return false;
  }
  // Both names are in the same folder, so the rename replaces the target in one step. If two
  // processes make the same clip, the later rename wins and readers still see a whole file.
  fs::rename(temporary, target, ec);
  if (ec) {
    *error =
        "cannot rename " + temporary + " to " + target + ": " + ec.message();
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

// Puts the common options before the caller's. The log level keeps progress chatter out of stderr,
// so what ends up in the error text is ffmpeg's own complaint. The error pointer must not be null,
// since it is written on failure.
bool RunFfmpeg(std::vector<std::string> args, std::string* error) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                             "error", "-y"});
  CommandResult r = RunCommand(args);
  if (r.ok()) return true;
  if (!r.started) {
    *error = "ffmpeg could not be run (is it installed?)";
  } else {
    *error =
        "ffmpeg failed (exit " + std::to_string(r.exitCode) + "): " + r.err;
  }
  return false;
}

// ffprobe with `-of flat`: lines of key="value" or key=value.
std::map<std::string, std::string> ParseFlat(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first equals sign lets values contain more of them. The line
    // streams.stream.0.codec_name="h264" gives the key streams.stream.0.codec_name and the value
    // h264 without quotes.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    values[line.substr(0, eq)] = value;
  }
  return values;
}

int64_t ToInt(const std::map<std::string, std::string>& values,
              const std::string& key, int64_t fallback) {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  char* end = nullptr;
  long long v = strtoll(it->second.c_str(), &end, 10);
  // No digits were consumed, as with "N/A", which ffprobe prints for an unknown value; the
  // caller's fallback is used.
  if (end == it->second.c_str()) return fallback;
  return v;
}

// A missing or non-numeric value gives 0, so callers cannot tell it from a real zero.
double ToDouble(const std::map<std::string, std::string>& values,
                const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return 0;
  char* end = nullptr;
  double v = strtod(it->second.c_str(), &end);
  return end == it->second.c_str() ? 0 : v;
}

// "25/1", "30000/1001" -> frames per second.
double ParseRate(const std::string& rate) {
  size_t slash = rate.find('/');
  double num = atof(rate.substr(0, slash).c_str());
  double den =
      slash == std::string::npos ? 1 : atof(rate.substr(slash + 1).c_str());
  // "30000/1001" gives about 29.97 and a plain "25" is divided by 1. The "0/0" that ffprobe prints
  // for an unknown rate gives 0 instead of a division by zero.
  return den > 0 ? num / den : 0;
}

std::string Get(const std::map<std::string, std::string>& values,
                const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// Little-endian: the bytes 40 1f give 0x1f40, or 8000. The casts to uint8_t keep bytes above 0x7f
// from being sign-extended into the upper half. There is no bounds check, so callers must make
// sure that both bytes exist.
uint16_t Le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               static_cast<uint8_t>(s[at + 1]) << 8);
}

uint32_t Le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(Le16(s, at)) |
         static_cast<uint32_t>(Le16(s, at + 2)) << 16;
}

// Position of the next 00 00 01 at or after `from`, or npos.
size_t FindStartCode(std::string_view s, size_t from) {
  for (size_t i = from; i + 2 < s.size(); ++i) {
    // With a byte such as 0x65 at index 12 and i at 10, the search goes on at 13, because the
    // loop's own increment adds the third step. Most of a compressed stream is passed over this
    // way.
    if (static_cast<uint8_t>(s[i + 2]) > 1) {
      i += 2;  // no start code can end at i + 2 or begin before it
      continue;
    }
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
  }
  return std::string_view::npos;
}

// Types 1 and 5 are the coded slices of non-IDR and IDR pictures. Data-partitioned slices, types 2
// to 4, are not recognized.
bool IsSlice(uint8_t type) { return type == 1 || type == 5; }

// The first stream that `selector` ("v:0", "a:0") picks; `decode` counts
// decoded frames instead of demuxed packets.
StreamProbe ProbeStream(const std::string& path, const char* selector,
                        bool decode) {
  StreamProbe p;
  // Counting frames decodes the whole stream, which is slower but shows what a decoder really
  // gets; counting packets only reads the container.
  CommandResult r = RunCommand(
      {"ffprobe", "-v", "error", decode ? "-count_frames" : "-count_packets",
       "-select_streams", selector, "-show_entries",
       "stream=codec_name,width,height,sample_rate,channels,nb_read_frames,"
       "nb_read_packets:format=duration",
       "-of", "flat", path});
  auto values = ParseFlat(r.out);
  // Only one stream is selected, so its entry in the flat output has index 0 whatever its position
  // in the file.
  const std::string stream = "streams.stream.0.";
  p.codec = Get(values, stream + "codec_name");
  // The codec name doubles as the test for the stream's existence, since ffprobe can succeed
  // without printing any stream.
  if (!r.ok() || p.codec.empty()) {
    p.error = !r.started ? "ffprobe could not be run"
                         : std::string("no stream ") + selector + ": " + r.err;
    return p;
  }
  p.ok = true;
  p.width = static_cast<int>(ToInt(values, stream + "width", 0));
  p.height = static_cast<int>(ToInt(values, stream + "height", 0));
  p.sampleRate = static_cast<int>(ToInt(values, stream + "sample_rate", 0));
  p.channels = static_cast<int>(ToInt(values, stream + "channels", 0));
  // The key must match the counting option passed above. A count that is absent gives -1, which
  // keeps it apart from a counted zero.
  p.frames = ToInt(
      values, stream + (decode ? "nb_read_frames" : "nb_read_packets"), -1);
  // This is the duration of the whole container, not of the selected stream.
  p.duration = ToDouble(values, "format.duration");
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  // Each return before the child has been spawned hands back the result without setting started,
  // which is how callers tell a program that could not be run from one that failed.
  if (argv.empty()) return result;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the original pipe descriptors out of the child, and out of children that
  // other threads start meanwhile; a stray write end would hold back end of file. The copies made
  // by dup2 on 1 and 2 do not carry the flag, so the child keeps those.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ClosePipe(out_pipe);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives end of file at once, so a tool that prompts cannot stall the test
  // on a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Searches PATH for a bare program name and passes the current environment on. The error comes
  // back as the return value, not through errno.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends before reading; while it held them, the reads below would
  // never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_pipe[1] = err_pipe[1] = -1;
  if (rc != 0) {
    ClosePipe(out_pipe);
    ClosePipe(err_pipe);
    return result;
  }
  // Both pipes are drained together: a child that fills one of them while we
  // wait on the other would never finish.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A descriptor set to -1 is ignored by poll, so a finished stream drops out while the other
      // is still read. Testing revents for any bit also catches a hang-up without data, which read
      // then reports as 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Finds something to close only when poll itself failed and ended the loop early.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // Reaps the child, retrying when a signal interrupts the wait. Waiting only after the output is
  // drained means that a child with much to print can finish.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.started = true;
  // A normal exit gives its own code, and a child killed by signal 11 gives 139.
  result.exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                    : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                          : -1;
  return result;
}

bool HaveFfmpeg() {
  // Evaluated once per process and then remembered, so tools installed or removed during the run
  // go unnoticed. Both programs must run successfully.
  static const bool have = RunCommand({"ffmpeg", "-version"}).ok() &&
                           RunCommand({"ffprobe", "-version"}).ok();
  return have;
}

bool HaveEncoder(const std::string& name) {
  static std::mutex mutex;
  static std::string listing;
  static bool listed = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!listed) {
    // Set before the command runs, so a failed listing is not tried again and each later query
    // then answers false. The lock is held throughout, which makes concurrent first callers wait
    // for the one listing.
    listed = true;
    CommandResult r = RunCommand({"ffmpeg", "-hide_banner", "-encoders"});
    if (r.ok()) listing = r.out;
  }
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string flags, encoder;
    // Encoder lines start with a flags word followed by the name. Comparing the whole second word
    // keeps "libx264rgb" from passing for "libx264".
    if (words >> flags >> encoder && encoder == name) return true;
  }
  return false;
}

// Returns an empty string when everything needed is present, otherwise the first reason found. The
// programs are checked first because the encoder listing needs a working ffmpeg.
std::string ToolsMissing() {
  if (!HaveFfmpeg()) return "ffmpeg/ffprobe are not installed";
  if (!HaveEncoder("libx264")) return "ffmpeg has no libx264 encoder";
  if (!HaveEncoder("adpcm_ima_wav"))
    return "ffmpeg has no adpcm_ima_wav encoder";
  return std::string();
}

std::string DefaultCacheFolder() {
  // The user id in the name keeps users of one machine from sharing, and failing to write, the
  // same folder.
  const std::string fallback =
      "/tmp/kezlocalwriter-media-" + std::to_string(getuid());
  std::string folder = fallback;
  // The first variable that is set and not empty wins: KEZ_MEDIA_CACHE is taken as the folder
  // itself, while the other two get a subfolder appended.
  if (const char* env = getenv("KEZ_MEDIA_CACHE"); env && *env) {
    folder = env;
  } else if (const char* xdg = getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    folder = std::string(xdg) + "/kezlocalwriter/media";
  } else if (const char* home = getenv("HOME"); home && *home) {
    folder = std::string(home) + "/.cache/kezlocalwriter/media";
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) {
    // A read-only home must not stop a test run.
    folder = fallback;
    fs::create_directories(folder, ec);
  }
  return folder;
}

bool EnsureH264Clip(const ClipSpec& spec, const std::string& cacheFolder,
                    std::string* path, std::string* error) {
  // The slice count is not checked here: zero or less is accepted and leaves the choice to the
  // encoder.
  if (spec.width <= 0 || spec.height <= 0 || spec.fps <= 0 ||
      spec.fpsDivisor <= 0 || spec.seconds <= 0 || spec.bitrateKbps <= 0 ||
      spec.gop <= 0) {
    *error = "invalid clip parameters";
    return false;
  }
  // Whole rates keep the names of the clips cached before fractions.
  const std::string rate =
      spec.fpsDivisor == 1
          ? std::to_string(spec.fps)
          : std::to_string(spec.fps) + "/" + std::to_string(spec.fpsDivisor);
  // A slash would be taken as a folder separator in the file name, so 30000/1001 is written as
  // 30000d1001 there, while ffmpeg still gets the fraction.
  const std::string rateName =
      spec.fpsDivisor == 1
          ? rate
          : std::to_string(spec.fps) + "d" + std::to_string(spec.fpsDivisor);
  char name[160];
  // The name is the cache key, so anything that changes the encoded bytes must appear in it or in
  // kCacheRecipe; otherwise an old clip is returned for new settings. A 640x480 clip at 25 fps, 10
  // s, 1000 kbit/s and gop 25 becomes r1-testsrc2-640x480-25fps-10s-1000k-g25-s0.h264.
  snprintf(name, sizeof name, "r%d-testsrc2-%dx%d-%sfps-%gs-%dk-g%d-s%d%s.h264",
           kCacheRecipe, spec.width, spec.height, rateName.c_str(),
           spec.seconds, spec.bitrateKbps, spec.gop, spec.slices,
           spec.aud ? "-aud" : "");
  *path = cacheFolder + "/" + name;
  return MakeCached(
      *path,
      [&spec, &rate](const std::string& out, std::string* err) {
        std::string bitrate = std::to_string(spec.bitrateKbps) + "k";
        // With scene-cut detection off, key frames depend on the gop length alone: gop 25 puts
        // them at frames 0, 25, 50 and so on.
        std::string x264 = "scenecut=0";
        if (spec.slices > 0) x264 += ":slices=" + std::to_string(spec.slices);
        if (spec.aud) x264 += ":aud=1";
        char seconds[32];
        // Uses the same %g format as the file name, so durations that round to one name also
        // produce one clip.
        snprintf(seconds, sizeof seconds, "%g", spec.seconds);
        // Without B-frames the units are stored in display order. Equal target rate, maximum rate
        // and buffer size hold the bitrate to a buffer of one second.
        return RunFfmpeg({"-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=" + std::to_string(spec.width) + "x" +
                              std::to_string(spec.height) + ":rate=" + rate,
                          "-t",
                          seconds,
                          "-c:v",
                          "libx264",
                          "-preset",
                          "veryfast",
                          "-pix_fmt",
                          "yuv420p",
                          "-bf",
                          "0",
                          "-g",
                          std::to_string(spec.gop),
                          "-keyint_min",
                          std::to_string(spec.gop),
                          "-sc_threshold",
                          "0",
                          "-x264-params",
                          x264,
                          "-b:v",
                          bitrate,
                          "-maxrate",
                          bitrate,
                          "-bufsize",
                          bitrate,
                          "-f",
                          "h264",
                          out},
                         err);
      },
      error);
}

bool PrepareH264Input(const std::string& input, const std::string& cacheFolder,
                      std::string* annexBPath, VideoInfo* info,
                      std::string* error) {
  CommandResult probe = RunCommand(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,r_frame_rate", "-of", "flat", input});
  if (!probe.started) {
    *error = "ffprobe could not be run (is ffmpeg installed?)";
    return false;
  }
  auto values = ParseFlat(probe.out);
  // The video details are filled in before any conversion, so they describe the input file and are
  // set even if the conversion then fails.
  info->codec = Get(values, "streams.stream.0.codec_name");
  if (!probe.ok() || info->codec.empty()) {
    *error = "no video stream in " + input +
             (probe.err.empty() ? "" : ": " + probe.err);
    return false;
  }
  info->width = static_cast<int>(ToInt(values, "streams.stream.0.width", 0));
  info->height = static_cast<int>(ToInt(values, "streams.stream.0.height", 0));
  info->fps = ParseRate(Get(values, "streams.stream.0.r_frame_rate"));
  // An unknown rate arrives as 0, and some containers report a timer tick rate far above the real
  // one; both are replaced by 25.
  if (info->fps <= 0 || info->fps > 240) info->fps = 25;

  std::error_code ec;
  fs::path absolute = fs::absolute(input, ec);
  auto size = fs::file_size(absolute, ec);
  auto stamp = fs::last_write_time(absolute, ec).time_since_epoch().count();
  // Path, size and modification time together identify the input, so an edited file gets a new
  // name and is converted again. The hash only has to be stable for the same build; a different
  // value merely costs another conversion.
  size_t key =
      std::hash<std::string>{}(absolute.string() + "|" + std::to_string(size) +
                               "|" + std::to_string(stamp));
  char name[200];
  // The stem is cut to 60 bytes so that the name, with up to 16 hash digits, fits the buffer. It
  // is there for the reader; the hash tells inputs apart.
  snprintf(name, sizeof name, "r%d-input-%zx-%s.h264", kCacheRecipe, key,
           fs::path(input).stem().string().substr(0, 60).c_str());
  *annexBPath = cacheFolder + "/" + name;
  const bool copy = info->codec == "h264";
  // Rounds to the nearest whole number for about one key frame per second: 29.97 gives 30. It is
  // used only when the video is re-encoded.
  const int gop = static_cast<int>(info->fps + 0.5);
  return MakeCached(
      *annexBPath,
      [&](const std::string& out, std::string* err) {
        if (copy) {
          // H.264 is copied without loss. The bitstream filter replaces the length prefixes used
          // in MP4-like containers with start codes, which SplitAccessUnits depends on.
          return RunFfmpeg({"-i", input, "-map", "0:v:0", "-c:v", "copy",
                            "-bsf:v", "h264_mp4toannexb", "-f", "h264", out},
                           err);
        }
        return RunFfmpeg({"-i", input, "-map", "0:v:0", "-c:v", "libx264",
                          "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf",
                          "0", "-g", std::to_string(gop), "-f", "h264", out},
                         err);
      },
      error);
}

// Walks the NAL units in order and opens a new access unit at each picture boundary. The types 7,
// 8, 5, 1, 1, with every slice starting at macroblock 0, give three units: {7, 8, 5}, {1} and {1}.
// Input without a start code gives an empty list, and bytes before the first one belong to no
// unit.
std::vector<AccessUnit> SplitAccessUnits(std::string_view s) {
  std::vector<AccessUnit> units;
  size_t sc = FindStartCode(s, 0);
  bool open = false;       // a unit has been started
  bool has_slice = false;  // the current unit holds a slice already
  while (sc != std::string_view::npos) {
    size_t payload = sc + 3;
    size_t next = FindStartCode(s, payload);
    // A four-byte start code (00 00 00 01) belongs to the NAL unit it opens.
    size_t begin = (sc > 0 && s[sc - 1] == 0) ? sc - 1 : sc;
    // A start code at the very end has no header byte behind it, so it opens nothing.
    if (payload >= s.size()) break;
    const uint8_t header = static_cast<uint8_t>(s[payload]);
    // The low five bits hold the NAL type: 0x67 is 7, a sequence parameter set, and 0x65 is 5, an
    // IDR slice.
    const uint8_t type = header & 0x1f;
    bool starts_unit = false;
    if (type == 9) {
      // An access unit delimiter begins a unit even if the current one has no slice yet.
      starts_unit = true;
    } else if (type == 6 || type == 7 || type == 8 ||
               (type >= 14 && type <= 18)) {
      // Parameter sets and SEI precede the slices of their picture. After a slice they announce
      // the next picture; before one they stay in the unit already open, so a run of 7, 8, 6 is
      // not torn apart.
      starts_unit = has_slice;
    } else if (IsSlice(type)) {
      // first_mb_in_slice is ue(v): 0 is coded as the single bit 1.
      bool first_mb_zero = payload + 1 < s.size() &&
                           (static_cast<uint8_t>(s[payload + 1]) & 0x80) != 0;
      // A slice starting at a later macroblock continues the current picture, so a picture coded
      // in four slices stays one unit. The first slice after parameter sets joins them, because
      // has_slice is still false.
      starts_unit = has_slice && first_mb_zero;
    }
    // The first NAL unit opens an access unit whatever its type, so units.back() below is valid.
    if (!open || starts_unit) {
      AccessUnit unit;
      unit.offset = begin;
      units.push_back(unit);
      open = true;
      has_slice = false;
    }
    AccessUnit& current = units.back();
    current.nalTypes.push_back(type);
    if (IsSlice(type)) has_slice = true;
    if (type == 5) current.key = true;
    // Ends where the next NAL unit begins (see `begin`), so the units tile
    // the stream without gaps.
    size_t end = next == std::string_view::npos         ? s.size()
                 : (next > payload && s[next - 1] == 0) ? next - 1
                                                        : next;
    // Recomputed for each NAL unit, so the size grows until the access unit's last one has been
    // added.
    current.size = end - current.offset;
    sc = next;
  }
  return units;
}

uint64_t H264Clip::TotalBytes() const {
  uint64_t total = 0;
  for (const AccessUnit& u : units) total += u.size;
  return total;
}

size_t H264Clip::KeyFrameCount() const {
  size_t keys = 0;
  // A unit is key when it holds an IDR slice, and it counts once however many slices it has. Intra
  // pictures that are not IDR are not counted.
  for (const AccessUnit& u : units) keys += u.key ? 1 : 0;
  return keys;
}

bool LoadH264Clip(const std::string& path, H264Clip* clip, std::string* error) {
  if (!ReadFile(path, &clip->bytes)) {
    *error = "cannot read " + path;
    return false;
  }
  // The units hold offsets into clip->bytes, so the bytes must not be changed without splitting
  // them again.
  clip->units = SplitAccessUnits(clip->bytes);
  if (clip->units.empty()) {
    *error = path + " holds no H.264 access unit";
    return false;
  }
  return true;
}

bool EnsureAdpcmClip(double seconds, const std::string& cacheFolder,
                     std::string* path, std::string* error) {
  if (seconds <= 0) {
    *error = "invalid duration";
    return false;
  }
  char name[96];
  // Tone, rate, channel count and block size are fixed, so only the duration varies in the name;
  // changing any of the fixed values calls for a new name or recipe number.
  snprintf(name, sizeof name, "r%d-tone-adpcm-8000-mono-256-%gs.wav",
           kCacheRecipe, seconds);
  *path = cacheFolder + "/" + name;
  return MakeCached(
      *path,
      [seconds](const std::string& out, std::string* err) {
        char duration[32];
        snprintf(duration, sizeof duration, "%g", seconds);
        // A 256-byte mono IMA block has a 4-byte header holding one sample, then 252 bytes of two
        // samples each: 505 samples, or about 63 ms at 8000 Hz.
        return RunFfmpeg(
            {"-f", "lavfi", "-i",
             std::string("sine=frequency=440:sample_rate=8000:duration=") +
                 duration,
             "-ac", "1", "-ar", "8000", "-c:a", "adpcm_ima_wav", "-block_size",
             "256", "-f", "wav", out},
            err);
      },
      error);
}

bool ParseWav(std::string_view file, WavData* wav, std::string* error) {
  // The size field in bytes 4 to 7 is not compared with the real length; each chunk is checked
  // against the end of the file instead.
  if (file.size() < 12 || file.substr(0, 4) != "RIFF" ||
      file.substr(8, 4) != "WAVE") {
    *error = "not a RIFF WAVE file";
    return false;
  }
  bool have_format = false;
  size_t at = 12;
  while (at + 8 <= file.size()) {
    std::string_view tag = file.substr(at, 4);
    uint32_t size = Le32(file, at + 4);
    size_t body = at + 8;
    // The loop condition guarantees that body is within the file, so the subtraction cannot wrap,
    // whereas adding a huge size to body could where size_t has 32 bits.
    if (size > file.size() - body) {
      *error = "chunk " + std::string(tag) + " runs past the end of the file";
      return false;
    }
    if (tag == "fmt ") {
      if (size < 16) {
        *error = "fmt chunk too short";
        return false;
      }
      WavFormat& f = wav->format;
      f.formatTag = Le16(file, body);
      f.channels = Le16(file, body + 2);
      f.sampleRate = Le32(file, body + 4);
      f.avgBytesPerSecond = Le32(file, body + 8);
      f.blockAlign = Le16(file, body + 12);
      f.bitsPerSample = Le16(file, body + 14);
      f.samplesPerBlock = 0;
      // The extension length is at offset 16 and the samples per block at 18. A 16-byte PCM fmt
      // chunk has neither, so the value stays 0.
      if (size >= 20 && Le16(file, body + 16) >= 2) {
        f.samplesPerBlock = Le16(file, body + 18);
      }
      have_format = true;
    } else if (tag == "data") {
      if (!have_format) {
        *error = "data chunk before fmt chunk";
        return false;
      }
      wav->data.assign(file.substr(body, size));
      // Parsing stops at the first data chunk; anything after it is not looked at.
      return true;
    }
    // Chunks are padded to an even length that the size field leaves out: a 5-byte body moves the
    // position by 6.
    at = body + size + (size & 1);
  }
  *error = have_format ? "no data chunk" : "no fmt chunk";
  return false;
}

bool ReadWav(const std::string& path, WavData* wav, std::string* error) {
  std::string file;
  if (!ReadFile(path, &file)) {
    *error = "cannot read " + path;
    return false;
  }
  if (!ParseWav(file, wav, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

StreamProbe ProbeVideo(const std::string& path, bool decode) {
  return ProbeStream(path, "v:0", decode);
}

StreamProbe ProbeAudio(const std::string& path) {
  // Audio is counted in packets, so the frame count says nothing about whether the audio decodes.
  return ProbeStream(path, "a:0", false);
}

TimingProbe ProbeTiming(const std::string& path, int videoStream) {
  TimingProbe p;
  // Counts among the video streams only, from 0: 1 means the second video stream even if audio
  // lies between them.
  const std::string selector = "v:" + std::to_string(videoStream);
  CommandResult r = RunCommand(
      {"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
       "stream=r_frame_rate,avg_frame_rate,duration,nb_frames:format=duration",
       "-of", "flat", path});
  auto values = ParseFlat(r.out);
  const std::string stream = "streams.stream.0.";
  p.rFrameRate = Get(values, stream + "r_frame_rate");
  if (!r.ok() || p.rFrameRate.empty()) {
    p.error = !r.started ? "ffprobe could not be run"
                         : "no stream " + selector + ": " + r.err;
    return p;
  }
  p.ok = true;
  p.avgFrameRate = Get(values, stream + "avg_frame_rate");
  p.rFps = ParseRate(p.rFrameRate);
  p.avgFps = ParseRate(p.avgFrameRate);
  // Some containers give no duration per stream, which leaves 0 here while the container's
  // duration below may still be known.
  p.streamDuration = ToDouble(values, stream + "duration");
  p.duration = ToDouble(values, "format.duration");
  // This is the count that the container declares, not one obtained by reading packets; -1 means
  // that it declares none.
  p.frames = ToInt(values, stream + "nb_frames", -1);
  return p;
}

std::vector<int64_t> ProbeKeyFrames(const std::string& path,
                                    std::string* error) {
  std::vector<int64_t> keys;
  CommandResult r =
      RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0",
                  "-show_entries", "packet=flags", "-of", "csv=p=0", path});
  if (!r.ok()) {
    // The error pointer may be null here. An empty list alone does not mean failure, since a
    // readable file may have no key packets.
    if (error) *error = r.started ? r.err : "ffprobe could not be run";
    return keys;
  }
  std::istringstream in(r.out);
  std::string line;
  int64_t index = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Each line holds one packet's flags, with K first for a key packet. The lines K__, ___, ___,
    // K__ give the indices 0 and 3, in the order the packets are stored.
    if (line[0] == 'K') keys.push_back(index);
    ++index;
  }
  return keys;
}

std::string DecodeLog(const std::string& path, const std::string& logLevel,
                      bool* ok) {
  CommandResult r =
      RunCommand({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v",
                  logLevel, "-i", path, "-f", "null", "-"});
  // The exit status is reported apart from the text, because ffmpeg may log decoding errors and
  // still exit with 0. The pointer may be null.
  if (ok) *ok = r.ok();
  if (!r.started) return "ffmpeg could not be run";
  return r.err + r.out;
}

}  // namespace kez::media
