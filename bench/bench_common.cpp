/*
 * Supports benchmarks that run each case in a child process. The parent turns a case list into
 * Case values, has the clips made in the cache, then starts its own executable once per run and
 * reads the numbers back from the child's stdout. The child loads its clips from that same cache
 * folder, so both sides must describe a clip identically, which ClipFor ensures when given equal
 * kbps and fps.
 */
#include "bench/bench_common.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace kez::bench {

bool ParseCase(const std::string& text, Case* c) {
  return sscanf(text.c_str(), "%dx%d", &c->cameras, &c->kbps) == 2 &&
         c->cameras >= 1 && c->cameras <= 255 && c->kbps >= 16;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  // Adjacent separators yield an empty part, which is dropped: "a,,b" gives a and b. An empty text
  // gives no parts, so ParseCases accepts it with zero cases.
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool ParseCases(const std::string& list, std::vector<Case>* cases) {
  cases->clear();
  for (const std::string& text : Split(list, ',')) {
    Case c;
    if (!ParseCase(text, &c)) {
      fprintf(stderr, "bad case %s (want CAMERASxKBPS)\n", text.c_str());
      return false;
    }
    cases->push_back(c);
  }
  return true;
}

media::ClipSpec ClipFor(int kbps, int fps) {
  media::ClipSpec spec;
  // A 4 Mbit/s camera is a 1080p camera; a 512 kbit/s one a small stream.
  spec.width = kbps >= 2000 ? 1920 : 640;
  spec.height = kbps >= 2000 ? 1080 : 360;
  spec.fps = fps;
  spec.gop = spec.fps;
  spec.seconds = 10;
  spec.bitrateKbps = kbps;
  return spec;
}

bool EnsureClips(const std::vector<Case>& cases, int fps, bool audio) {
  const std::string cache = media::DefaultCacheFolder();
  for (const Case& c : cases) {
    std::string path, error;
    if (!media::EnsureH264Clip(ClipFor(c.kbps, fps), cache, &path, &error) ||
        (audio && !media::EnsureAdpcmClip(10, cache, &path, &error))) {
      fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  return true;
}

bool LoadMedia(const media::ClipSpec& spec, bool audio, media::H264Clip* clip,
               media::WavData* wav) {
  // The order of the chain below matters: path is reused, so the H.264 clip must be loaded before
  // EnsureAdpcmClip overwrites it.
  const std::string cache = media::DefaultCacheFolder();
  std::string path, error;
  if (!media::EnsureH264Clip(spec, cache, &path, &error) ||
      !media::LoadH264Clip(path, clip, &error) ||
      (audio && (!media::EnsureAdpcmClip(10, cache, &path, &error) ||
                 !media::ReadWav(path, wav, &error)))) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

std::map<std::string, double> ParseResult(const std::string& out) {
  std::map<std::string, double> values;
  size_t at = out.find("RESULT ");
  if (at == std::string::npos) return values;
  // The 7 is the length of "RESULT ". For "RESULT a=1\n" the newline is at 10, so 10 - 0 - 7 = 3
  // characters are taken. Without a newline the count becomes huge and substr stops at the end of
  // the text.
  std::istringstream in(out.substr(at + 7, out.find('\n', at) - at - 7));
  std::string pair;
  while (in >> pair) {
    size_t eq = pair.find('=');
    if (eq != std::string::npos)
      values[pair.substr(0, eq)] = atof(pair.c_str() + eq + 1);
  }
  return values;
}

bool RunChild(const std::vector<std::string>& args, const std::string& what,
              std::map<std::string, double>* result) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    fprintf(stderr, "cannot find this program's own file\n");
    result->clear();
    return false;
  }
  // readlink writes no terminator; the byte held back from its size leaves room for this one.
  self[length] = '\0';
  std::vector<std::string> argv = {self};
  argv.insert(argv.end(), args.begin(), args.end());
  const media::CommandResult r = media::RunCommand(argv);
  *result = ParseResult(r.out);
  // *result is already filled here, so it can hold values even when false is returned.
  if (!r.ok() || result->empty()) {
    fprintf(stderr, "%s failed (exit %d):\n%s%s\n", what.c_str(), r.exitCode,
            r.out.c_str(), r.err.c_str());
    return false;
  }
  return true;
}

double LoadAverage() {
  double load = 0;
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1) load = 0;
    fclose(f);
  }
  return load;
}

}  // namespace kez::bench
