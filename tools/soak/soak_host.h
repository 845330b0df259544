// The soak's recording host and what the soak and the host agree on: the
// cameras, their hosts and storage folders, the settings they send.
#ifndef TOOLS_SOAK_SOAK_HOST_H_
#define TOOLS_SOAK_SOAK_HOST_H_

#include <string>
#include <vector>

#include "testsupport/media_clip.h"

namespace kez::soak {

constexpr int kSoakCameras = 16;
// The first host's name has 8 characters, as a date folder's has.
constexpr char kFirstHost[] = "SERVER01";
constexpr char kSecondHost[] = "recorder-b";
// The first host's never-recycle channel.
constexpr int kProtectedChannel = 1;
// The last camera's second stream.
constexpr int kSubStreamChannel = 116;

struct SoakLayout {
  std::string folder;  // everything of the run, absolute
  double fps = 0.05;   // virtual frames per second per stream
  double rollMinutes = 15;
  int thresholdMb = 10752;
  int keepDays = 6;
};

struct StreamPlan {
  int channel = 0;
  bool audio = false;
  std::string host;
  std::vector<std::string> storage;
};

// Every stream the host records, in connection order.
std::vector<StreamPlan> Streams();

media::ClipSpec SoakClipSpec();
bool LoadSoakMedia(media::H264Clip* clip, media::WavData* audio,
                   std::string* error);

// Records until SIGTERM (or SIGKILL); 0 when it stopped cleanly.
int RunSoakHost(const SoakLayout& layout, int run);

}  // namespace kez::soak

#endif  // TOOLS_SOAK_SOAK_HOST_H_
