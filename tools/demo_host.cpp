// kez_demo_host: records cameras through libKezLocalWriter.so the way a
// recording server does, using only the library's eight exports, and shows
// what ended up on disk.
//
//   kez_demo_host --cameras 2 --seconds 20 --roll 10 --output demo-output
//
// Every camera gets a recording-server writer of its own (a writer records
// one stream at a time; a camera's audio travels in its video stream and
// lands in a companion WAV file).  Without --input the video is a test
// pattern generated with ffmpeg; the audio is a tone.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/media_clip.h"
#include "tools/recording_host.h"

namespace {

namespace fs = std::filesystem;
using kez::host::CameraFeed;
using kez::host::CameraWriter;
using kez::host::Event;
using kez::host::EventLog;
using Clock = std::chrono::steady_clock;

// Usage repeats these defaults by hand in its text, so a default changed here has to be changed
// there as well.
struct Options {
  int cameras = 1;
  double seconds = 20;
  double roll = 10;
  std::string input;
  bool audio = true;
  std::string output = "demo-output";
  bool realtime = true;
  int width = 1280;
  int height = 720;
  // The library writes every AVI at 30 frames/s; a 30 frames/s camera
  // therefore plays at its own speed.
  int fps = 30;
  int bitrateKbps = 2000;
  std::string library = kez::host::DefaultLibraryPath();
  std::string storage = "D:\\recordings\\";
  std::string hostName = "demo-nvr";
  int hostType = 8;
  double recycleGb = 1;
  // Read only when realtime is off, where it is the limit each feed thread passes to HasRoom
  // before a Step.
  int window = 50;
  bool verbose = false;
};

// Goes to stdout for --help, where it is the wanted output, and to stderr after a rejected command
// line.
void Usage(FILE* to) {
  fprintf(
      to,
      "usage: kez_demo_host [options]\n"
      "  --cameras N        cameras to record, each on its own writer (1)\n"
      "  --seconds S        seconds of video per camera (20)\n"
      "  --roll S           a new file every S seconds, 0 for one file (10)\n"
      "  --input FILE       video to record (any format ffmpeg reads; H.264 "
      "is\n"
      "                     copied); default: a generated test pattern\n"
      "  --size WxH, --fps N, --bitrate KBPS\n"
      "                     the generated pattern (1280x720, 30, 2000)\n"
      "  --audio, --no-audio  IMA ADPCM audio with the video (on)\n"
      "  --realtime, --no-realtime\n"
      "                     send frames at the camera's pace, or as fast as "
      "the\n"
      "                     library writes them (on)\n"
      "  --output DIR       folder of everything the run writes (demo-output)\n"
      "  --storage PATH     storage folder as the library sees it "
      "(D:\\recordings\\)\n"
      "  --host-name NAME   the recording host's name (demo-nvr)\n"
      "  --host-type N      host type code, 8 = KEZ_IPCAM (8)\n"
      "  --recycle-gb G     recycle below G GB free, 0 = never (1)\n"
      "  --window N         frames in flight without real-time pacing (50)\n"
      "  --library FILE     libKezLocalWriter.so to load\n"
      "  --verbose          print every event\n"
      "The library's environment (KEZ_DRIVES, KEZ_EXE_FOLDER, "
      "KEZ_DEBUG_OUTPUT,\n"
      "KEZ_LOCK_DIR) is pointed into the output folder unless already set.\n");
}

// The loop only stores values; ranges are checked after it, on the final set, so the order of
// options does not matter and the last of a repeated option wins. Returns false once a reason has
// been printed. --help ends the process from here with exit code 0.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      exit(0);
    } else if (arg == "--audio" || arg == "--no-audio") {
      o->audio = arg == "--audio";
    } else if (arg == "--realtime" || arg == "--no-realtime") {
      o->realtime = arg == "--realtime";
    } else if (arg == "--verbose") {
      o->verbose = true;
    } else {
      // An option with a value needs an entry in this table and a line in the chain of ifs below.
      // Without the entry it is rejected as unknown; without the line its value would be consumed
      // and ignored.
      static const char* const kWithValue[] = {
          "--cameras",    "--seconds", "--roll",      "--input",
          "--output",     "--size",    "--fps",       "--bitrate",
          "--library",    "--storage", "--host-name", "--host-type",
          "--recycle-gb", "--window"};
      if (std::find_if(std::begin(kWithValue), std::end(kWithValue),
                       [&arg](const char* name) { return arg == name; }) ==
          std::end(kWithValue)) {
        fprintf(stderr, "unknown option %s\n", arg.c_str());
        return false;
      }
      // The next argument is taken as the value whatever it looks like: "--input --verbose" sets
      // the input to a file called --verbose.
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", arg.c_str());
        return false;
      }
      const char* v = argv[++i];
      // atoi gives 0 for text that does not start with a number, so "--cameras two" is stopped by
      // the 1 to 255 check after the loop.
      if (arg == "--cameras") o->cameras = atoi(v);
      if (arg == "--seconds") o->seconds = atof(v);
      if (arg == "--roll") o->roll = atof(v);
      if (arg == "--input") o->input = v;
      if (arg == "--output") o->output = v;
      // sscanf returns how many numbers it converted: "1280x720" gives 2, while "1280" gives 1 and
      // is refused.
      if (arg == "--size" && sscanf(v, "%dx%d", &o->width, &o->height) != 2) {
        fprintf(stderr, "--size wants WIDTHxHEIGHT\n");
        return false;
      }
      if (arg == "--fps") o->fps = atoi(v);
      if (arg == "--bitrate") o->bitrateKbps = atoi(v);
      if (arg == "--library") o->library = v;
      if (arg == "--storage") o->storage = v;
      if (arg == "--host-name") o->hostName = v;
      if (arg == "--host-type") o->hostType = atoi(v);
      if (arg == "--recycle-gb") o->recycleGb = atof(v);
      if (arg == "--window") o->window = atoi(v);
    }
  }
  if (o->cameras < 1 || o->cameras > 255) {
    fprintf(stderr, "--cameras must be 1 to 255\n");
    return false;
  }
  // The host type is narrowed to uint8_t in main, so a value above 255 has to be stopped here or
  // it would wrap to another type.
  if (o->seconds <= 0 || o->roll < 0 || o->fps < 1 || o->fps > 120 ||
      o->width < 16 || o->height < 16 || o->bitrateKbps < 16 || o->window < 1 ||
      o->hostType < 0 || o->hostType > 255) {
    fprintf(stderr, "an option is out of range\n");
    return false;
  }
  // Zero passes because it stands for one file per camera; 0.5 is refused and 1 is accepted.
  if (o->roll > 0 && o->roll < 1) {
    // File names carry whole seconds: two files of a camera in one second
    // would have the same name.
    fprintf(stderr, "--roll must be 0 or at least 1 second\n");
    return false;
  }
  // The length test must stay first, since it makes the two index expressions valid. The letter
  // checked here is the one main hands to PrepareEnvironment as the drive.
  if (o->storage.size() < 3 ||
      !isalpha(static_cast<unsigned char>(o->storage[0])) ||
      o->storage[1] != ':') {
    fprintf(stderr,
            "--storage must be a drive path such as D:\\recordings\\\n");
    return false;
  }
  if (o->storage.back() != '\\') o->storage += '\\';
  return true;
}

// Lines printed while the progress line is showing go above it.
class Console {
 public:
  // Descriptor 2 is stderr, where all output of this class goes. The answer decides between one
  // line redrawn in place and plain lines for a log or pipe.
  Console() : tty_(isatty(2)) {}
  // Erases the progress line, prints the text in its place and draws the saved progress again
  // below it. The lock keeps these steps together when two threads print at once.
  void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The carriage return goes to the first column and the escape sequence clears the rest of the
    // line, so nothing of a longer progress text stays behind a shorter one.
    if (tty_ && progressShown_) fputs("\r\033[K", stderr);
    fprintf(stderr, "%s\n", text.c_str());
    if (tty_ && progressShown_) fputs(progress_.c_str(), stderr);
    fflush(stderr);
  }
  // A terminal is redrawn on each call. Elsewhere a line is printed at most every five seconds
  // unless force is set; with main calling every 250 ms, that is about one call in twenty.
  void Progress(const std::string& text, bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = text;
    if (tty_) {
      fprintf(stderr, "\r\033[K%s", text.c_str());
      progressShown_ = true;
    } else if (force || Clock::now() - lastPlain_ >= std::chrono::seconds(5)) {
      fprintf(stderr, "%s\n", text.c_str());
      lastPlain_ = Clock::now();
    }
    fflush(stderr);
  }
  // Leaves the last progress text on the screen and moves below it; with the flag cleared, later
  // calls of Line neither erase nor repeat it.
  void EndProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tty_ && progressShown_) fputs("\n", stderr);
    progressShown_ = false;
  }

 private:
  std::mutex mutex_;
  const bool tty_;
  bool progressShown_ = false;
  std::string progress_;
  // Starts at the clock's epoch, which makes the first plain progress line due as soon as the
  // clock reads five seconds or more.
  Clock::time_point lastPlain_{};
};

// A megabyte is 1024 * 1024 bytes here: 1572864 bytes print as "1.5 MB".
std::string Megabytes(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MB", bytes / 1048576.0);
  return text;
}

// tolower is undefined for negative arguments other than EOF, and a char above 127 is negative
// where char is signed, hence the cast to unsigned char first.
std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Shows `path` relative to the working folder when it lies below it.
std::string Shown(const fs::path& path) {
  // The overloads that take an error code are used so that a failure falls through to the full
  // path instead of throwing.
  std::error_code ec;
  fs::path rel = fs::relative(path, fs::current_path(ec), ec);
  // A relative path starting with ".." leads out of the working folder. The test is on text, so a
  // folder inside it whose own name starts with two dots is shown in full too.
  if (!ec && !rel.empty() && rel.native().rfind("..", 0) != 0)
    return rel.string();
  return path.string();
}

// The video (and its rate and picture size) and the audio to record.
bool LoadMedia(const Options& o, kez::media::H264Clip* clip, double* fps,
               int* width, int* height, kez::media::WavData* audio,
               bool* haveAudio, Console* console) {
  *width = o.width;
  *height = o.height;
  // Each branch below leaves in path the file that LoadH264Clip is to read. The audio step reuses
  // the variable, so the video has to be loaded before it.
  std::string cache = kez::media::DefaultCacheFolder();
  std::string error, path;
  if (!o.input.empty()) {
    kez::media::VideoInfo info;
    // Only a failed preparation asks whether ffmpeg is there. With ffmpeg the failure is final;
    // without it the input itself is tried, the rate comes from --fps and the picture size stays
    // as --size gave it.
    if (kez::media::PrepareH264Input(o.input, cache, &path, &info, &error)) {
      *fps = info.fps;
      *width = info.width;
      *height = info.height;
    } else if (!kez::media::HaveFfmpeg()) {
      // Without ffmpeg only a raw Annex-B stream can be read as it is.
      path = o.input;
      *fps = o.fps;
    } else {
      console->Line("cannot use " + o.input + ": " + error);
      return false;
    }
  } else {
    kez::media::ClipSpec spec;
    spec.width = o.width;
    spec.height = o.height;
    spec.fps = o.fps;
    spec.bitrateKbps = o.bitrateKbps;
    // A group of pictures lasts one second: 30 frames at 30 frames/s.
    spec.gop = o.fps;
    // The length of the generated clip, independent of --seconds; main derives the number of
    // frames to send on its own.
    spec.seconds = 10;
    console->Line("generating a " + std::to_string(o.width) + "x" +
                  std::to_string(o.height) + " H.264 test pattern (cached in " +
                  cache + ")");
    if (!kez::media::EnsureH264Clip(spec, cache, &path, &error)) {
      console->Line(
          "cannot generate the video: " + error +
          "\n(install ffmpeg with libx264, or pass --input FILE.h264)");
      return false;
    }
    *fps = o.fps;
  }
  if (!kez::media::LoadH264Clip(path, clip, &error)) {
    console->Line(error);
    return false;
  }
  *haveAudio = false;
  // A failure here is reported and the run goes on with haveAudio false, while a video failure
  // above ends it. ReadWav runs only if the clip is there, so error belongs to the step that
  // failed.
  if (o.audio) {
    if (kez::media::EnsureAdpcmClip(10, cache, &path, &error) &&
        kez::media::ReadWav(path, audio, &error)) {
      *haveAudio = true;
    } else {
      console->Line("recording without audio: " + error);
    }
  }
  return true;
}

struct RecordingFile {
  fs::path path;
  uint64_t size = 0;
};

// Sorts the result because a directory walk has no defined order. A missing root gives an empty
// list: the iterator reports it in ec, which the loop tests before its first round.
std::vector<RecordingFile> ListRecordings(const fs::path& root) {
  std::vector<RecordingFile> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An entry that cannot be queried is skipped. The increment then overwrites ec, so only a
    // failed step of the walk itself ends the loop early.
    if (!it->is_regular_file(ec)) continue;
    std::string ext = Lower(it->path().extension().string());
    if (ext == ".avi" || ext == ".wav") {
      files.push_back({it->path(), static_cast<uint64_t>(it->file_size(ec))});
    }
  }
  std::sort(files.begin(), files.end(),
            [](const RecordingFile& a, const RecordingFile& b) {
              return a.path < b.path;
            });
  return files;
}

// The path the library reports for a file below the drive folder:
// "d:\recordings\...", lower-cased.
std::string LibraryPathOf(const fs::path& file, const fs::path& driveFolder,
                          char letter) {
  // With drive folder /out/d, letter D and file /out/d/recordings/a.avi, rel is recordings/a.avi
  // and the result d:\recordings\a.avi, the form in which PrintSummary keys its records.
  std::string rel = fs::relative(file, driveFolder).string();
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return Lower(std::string(1, letter) + ":\\" + rel);
}

// Prints what was written; returns false when a recording does not play.
bool PrintSummary(const Options& o, const kez::host::HostEnvironment& env,
                  const EventLog& events,
                  const std::vector<std::unique_ptr<CameraFeed>>& feeds,
                  double elapsed) {
  // Keyed by the event's path in lower case, to match what LibraryPathOf builds from a file found
  // on disk.
  std::map<std::string, Event> records;
  std::map<int, uint64_t> framesInRecords;  // by channel
  std::map<int, uint64_t> framesInAvi;      // by channel, from ffprobe
  std::map<std::string, int> counts;
  for (const Event& e : events.Events()) {
    ++counts[kez::host::EventName(e.code)];
    // Every event counts towards the totals by name, but only one that carries a record has a
    // channel and a frame count to add.
    if (e.hasRecord) {
      records[Lower(e.text)] = e;
      framesInRecords[e.record.channel] += e.record.frameCount;
    }
  }

  printf("\n== Recordings below %s\n", Shown(env.driveFolder).c_str());
  // Decides how much the result means: without ffmpeg no file is examined, all_play stays true and
  // the return value depends only on whether an AVI file exists.
  const bool probe = kez::media::HaveFfmpeg();
  bool all_play = true;
  int avi_count = 0;
  for (const RecordingFile& f : ListRecordings(env.driveFolder)) {
    std::string shown = Shown(f.path);
    printf("%s\n    %s", shown.c_str(), Megabytes(f.size).c_str());
    auto record =
        records.find(LibraryPathOf(f.path, env.driveFolder, env.driveLetter));
    if (Lower(f.path.extension().string()) == ".avi") {
      ++avi_count;
      if (record != records.end()) {
        printf(", %u frames in FILE_RECORD", record->second.record.frameCount);
      } else {
        printf(", no FILE_RECORD event");
      }
      if (probe) {
        kez::media::StreamProbe p = kez::media::ProbeVideo(f.path.string());
        bool clean = false;
        std::string log =
            kez::media::DecodeLog(f.path.string(), "error", &clean);
        if (p.ok) {
          // The name ends in the three-digit channel: "...001.avi".
          std::string stem = f.path.stem().string();
          // The digits are read as decimal, so "012" is channel 12. A stem that is too short is
          // booked under 0, which belongs to no camera since main numbers them from 1.
          int channel =
              stem.size() >= 3 ? atoi(stem.c_str() + stem.size() - 3) : 0;
          // A negative frame count is raised to 0 first, because the cast to an unsigned type
          // would turn it into an enormous total.
          framesInAvi[channel] +=
              static_cast<uint64_t>(std::max<int64_t>(0, p.frames));
          printf(", ffprobe: %s %dx%d, %lld frames, %.1f s", p.codec.c_str(),
                 p.width, p.height, static_cast<long long>(p.frames),
                 p.duration);
        } else {
          printf(", ffprobe: %s", p.error.c_str());
        }
        // A failed probe, a clean flag left false or a single logged message is enough to fail the
        // file and the run. Only the first line of the log is printed.
        if (!p.ok || !clean || !log.empty()) {
          all_play = false;
          printf(
              "\n    ffmpeg reports: %s",
              log.empty() ? "failure" : log.substr(0, log.find('\n')).c_str());
        } else {
          printf(", decodes cleanly");
        }
      }
    } else if (probe) {
      // A WAV file passes on the probe alone; it is not decoded the way an AVI file is, nor looked
      // up among the records.
      kez::media::StreamProbe p = kez::media::ProbeAudio(f.path.string());
      if (p.ok) {
        printf(", ffprobe: %s %d Hz, %.1f s", p.codec.c_str(), p.sampleRate,
               p.duration);
      } else {
        all_play = false;
        printf(", ffprobe: %s", p.error.c_str());
      }
    }
    printf("\n");
  }
  if (avi_count == 0) {
    printf("(no video file was written)\n");
    bool opened = false;
    // One feed that managed to open a file is enough to rule out the message below, which is meant
    // for a run where every open was refused.
    for (const auto& feed : feeds) opened = opened || feed->filesOpened() > 0;
    if (!opened) {
      printf(
          "The library refused every KezWriterOpenDataStream; its ERROR events "
          "above and its log (KEZ_DEBUG_OUTPUT) say why.\n");
    }
  }

  printf("\n== Cameras\n");
  for (const auto& feed : feeds) {
    int camera = feed->writer()->camera();
    uint64_t sent = feed->videoFramesSent();
    // What a player finds counts; FILE_RECORD is the library's bookkeeping.
    uint64_t stored = probe ? framesInAvi[camera] : framesInRecords[camera];
    printf("cam%02d: %llu video frames sent (%s), %llu in the AVI files%s",
           camera, static_cast<unsigned long long>(sent),
           Megabytes(feed->videoBytesSent()).c_str(),
           static_cast<unsigned long long>(stored),
           probe ? "" : " (as FILE_RECORD counts them)");
    // The library's count is added only where it differs from what ffprobe found, so a line
    // without it means that both agree.
    if (probe && framesInRecords[camera] != stored) {
      printf(" (FILE_RECORD: %llu)",
             static_cast<unsigned long long>(framesInRecords[camera]));
    }
    // A camera without files has 0 stored, since the map creates a zero entry on lookup, and all
    // its frames count as dropped. The test also protects the unsigned subtraction, which would
    // wrap if the files held more frames than were sent.
    if (stored < sent) {
      printf(", %llu dropped", static_cast<unsigned long long>(sent - stored));
    }
    printf(", %llu audio blocks, %llu files",
           static_cast<unsigned long long>(feed->audioBlocksSent()),
           static_cast<unsigned long long>(feed->filesOpened()));
    if (feed->openFailures() > 0) {
      printf(", %llu failed opens",
             static_cast<unsigned long long>(feed->openFailures()));
    }
    if (feed->lowDiskRefusals() > 0) {
      printf(", %llu frames refused for low disk space",
             static_cast<unsigned long long>(feed->lowDiskRefusals()));
    }
    printf("\n");
  }
  printf("recorded in %.1f s%s\n", elapsed, o.realtime ? " (real time)" : "");

  printf("\n== Events\n");
  for (const auto& [name, count] : counts)
    printf("%-20s %d\n", name.c_str(), count);

  printf("\n== Around the recordings\n");
  fs::path out(env.outputFolder);
  std::error_code ec;
  if (fs::exists(out / "KezRSW_Repair.ini", ec)) {
    printf("repair journal   %s\n", Shown(out / "KezRSW_Repair.ini").c_str());
  }
  // A missing timeline folder sets ec, and the loop body is then not entered.
  for (auto it = fs::recursive_directory_iterator(out / "timeline", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      printf("timeline         %s (%llu bytes)\n", Shown(it->path()).c_str(),
             static_cast<unsigned long long>(it->file_size(ec)));
    }
  }
  // Read back from the environment instead of being built from env, because a value set before the
  // run is kept and may lie outside the output folder.
  if (const char* log = getenv("KEZ_DEBUG_OUTPUT");
      log && fs::exists(log, ec)) {
    printf("library log      %s\n", Shown(log).c_str());
  }
  if (!probe)
    printf("(ffprobe is not installed: the files were not checked)\n");
  // A run that wrote no AVI file fails even though nothing was found broken. Dropped frames are
  // reported above but do not change the result.
  return avi_count > 0 && all_play;
}

}  // namespace

// Exit codes: 0 when PrintSummary accepts the files, 1 when a setup step or the recordings failed,
// 2 for bad options, 3 when the library cannot be loaded.
int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  Console console;

  kez::host::HostEnvironment env;
  std::string error;
  // Done before the library is loaded, so that the environment variables meant for it are in place
  // by then.
  if (!kez::host::PrepareEnvironment(o.output, o.storage[0], &env, &error)) {
    console.Line(error);
    return 1;
  }
  for (const std::string& variable : env.set) console.Line("set " + variable);

  // The clip and the audio live in main because the feeds are given their addresses; both must
  // stay in place while the feed threads run.
  kez::media::H264Clip clip;
  kez::media::WavData audio;
  double fps = o.fps;
  int width = 0, height = 0;
  bool have_audio = false;
  if (!LoadMedia(o, &clip, &fps, &width, &height, &audio, &have_audio,
                 &console)) {
    return 1;
  }

  // The callback object outlives the library, which may report until it is
  // unloaded.
  EventLog events;
  // Locals are destroyed in reverse order, so being declared after events makes the library go
  // first on the early returns below too.
  kez::host::Library library;
  if (!library.Load(o.library, &error)) {
    console.Line(error);
    return 3;
  }
  // The references captured here stay valid because console and o are declared before events.
  // Errors, finished files and deletions are printed in any case, other events only with
  // --verbose.
  events.SetListener([&console, &o](const Event& e) {
    bool noteworthy = e.code == WRITER_EVENT_ERROR ||
                      e.code == WRITER_EVENT_FILE_RECORD ||
                      e.code == WRITER_EVENT_FILE_DELETED;
    if (o.verbose || noteworthy)
      console.Line("event: " + kez::host::DescribeEvent(e));
  });

  std::vector<std::unique_ptr<CameraWriter>> writers;
  std::vector<std::unique_ptr<CameraFeed>> feeds;
  kez::host::FeedOptions feed_options;
  feed_options.fps = fps;
  // Rounded to the nearest frame, not cut off: 10 s at 29.97 frames/s is 299.7 and gives 300
  // frames.
  feed_options.videoFrames =
      static_cast<uint64_t>(std::llround(o.seconds * fps));
  feed_options.rollSeconds = o.roll;
  feed_options.audio = have_audio;
  // Read once before the loop, so all cameras are given the same start time.
  feed_options.start = std::chrono::system_clock::now();
  for (int camera = 1; camera <= o.cameras; ++camera) {
    kez::host::CameraSetup setup;
    setup.camera = camera;
    setup.hostFolder = o.hostName;
    setup.hostName = o.hostName;
    setup.hostType = static_cast<uint8_t>(o.hostType);
    setup.storagePaths = {o.storage};
    setup.width = width;
    setup.height = height;
    writers.push_back(std::make_unique<CameraWriter>(library, setup));
    // On failure main returns at once; the writers made so far are declared after the library and
    // are therefore destroyed before it.
    if (!writers.back()->Connect(&events, &error)) {
      console.Line(error);
      return 1;
    }
    // Sent once, through the first writer's slot. It needs the connection made just above and
    // happens before any feed thread starts.
    if (camera == 1) {
      kez::host::SendRecycleSettings(library, writers.back()->slot(),
                                     o.recycleGb, &events);
    }
    // The raw pointer stays good while the vector of writers grows, because only the unique_ptrs
    // move and not the objects they own.
    feeds.push_back(std::make_unique<CameraFeed>(writers.back().get(), &clip,
                                                 have_audio ? &audio : nullptr,
                                                 feed_options));
  }
  // Stays empty for --roll 0, which drops the phrase from the banner.
  char roll[64] = "";
  if (o.roll > 0)
    snprintf(roll, sizeof roll, ", a new file every %g s", o.roll);
  char banner[512];
  snprintf(banner, sizeof banner,
           "recording %d camera(s), %g s each%s%s into %s (drive %c: is %s)",
           o.cameras, o.seconds, roll, have_audio ? ", with audio" : "",
           o.storage.c_str(), env.driveLetter, Shown(env.driveFolder).c_str());
  console.Line(banner);

  // Time zero for the pacing of all feeds, for the progress display and for the elapsed time.
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (auto& feed : feeds) {
    // One thread per feed. The pointer is captured by value because the loop variable names
    // another element on the next round; o and started are captured by reference and outlive the
    // threads, which are joined below.
    threads.emplace_back([&o, &started, feed = feed.get()] {
      while (!feed->Done()) {
        if (o.realtime) {
          // Each due time is counted from started, not from the previous frame, so delays do not
          // add up. A time already past returns at once, and a late feed catches up without
          // pausing.
          std::this_thread::sleep_until(
              started + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(feed->NextDue())));
        } else {
          // Without pacing, the writer sets the speed: the thread looks again every 200
          // microseconds until there is room within the window.
          while (!feed->writer()->HasRoom(static_cast<size_t>(o.window))) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }
        feed->Step();
      }
    });
  }

  // Sums the feeds' counters while their threads are still running, so a line is a momentary
  // picture and its figures may be a few frames apart.
  auto progress = [&](bool force) {
    uint64_t frames = 0, bytes = 0, written = 0, files = 0;
    double seconds = o.seconds;
    for (size_t i = 0; i < feeds.size(); ++i) {
      frames += feeds[i]->videoFramesSent();
      bytes += feeds[i]->videoBytesSent();
      files += feeds[i]->filesOpened();
      // The camera that is furthest behind sets the figure: with 300 and 240 frames sent at 30
      // frames/s it reads 8.0 s.
      seconds = std::min(seconds, feeds[i]->videoFramesSent() / fps);
      written += writers[i]->BytesWritten();
    }
    char line[256];
    snprintf(line, sizeof line,
             "[%5.1f s] video %5.1f / %.0f s per camera, %llu frames, sent %s, "
             "written %s, %zu files finished",
             std::chrono::duration<double>(Clock::now() - started).count(),
             seconds, o.seconds, static_cast<unsigned long long>(frames),
             Megabytes(bytes).c_str(), Megabytes(written).c_str(),
             events.Count(WRITER_EVENT_FILE_RECORD));
    console.Progress(line, force);
  };
  // Each round assumes that all feeds are done until one says otherwise. The end is noticed up to
  // 250 ms after the last feed finishes.
  bool running = true;
  while (running) {
    running = false;
    for (const auto& feed : feeds) running = running || !feed->Done();
    if (running) {
      progress(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  // The threads must have ended before the writers are closed, or a Step could still reach a
  // stream that is being closed.
  for (std::thread& t : threads) t.join();
  // Forced, so that the final figures appear in plain output even if a line was printed less than
  // five seconds ago.
  progress(true);
  console.EndProgress();
  // Closing the stream finishes the last file; disconnecting would too.
  for (auto& writer : writers) writer->CloseFile();
  for (auto& writer : writers) writer->Disconnect();
  // Taken after the disconnects, so the reported time includes finishing the last files.
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - started).count();

  // Has to run after the files are closed, so that they are complete, and before the clean-up
  // below, because it reads counters from the feeds and camera numbers from their writers.
  bool ok = PrintSummary(o, env, events, feeds, elapsed);
  // Users go before what they use: feeds point to writers, writers were built on the library, and
  // the library is unloaded last.
  feeds.clear();
  writers.clear();
  library.Unload();
  return ok ? 0 : 1;
}
