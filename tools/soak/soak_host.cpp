// The soak's recording host: this program run with --child.  It links the
// library's core and records through the eight exports over a platform
// whose every clock is the soak's shared virtual clock (scaled_clock.h),
// so that a virtual day passes in seconds.
#include "tools/soak/soak_host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "platform/platform.h"
#include "tools/linked_host.h"
#include "tools/recording_host.h"
#include "tools/soak/scaled_clock.h"

namespace kez::soak {
namespace {

std::atomic<bool> stopping{false};

void OnTerm(int) { stopping.store(true); }

using host::AppendLine;
using host::BindLinkedExports;
using host::OneChannelList;

std::chrono::system_clock::time_point WallPoint(int64_t unixMs) {
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(unixMs));
}

// One stream of one camera: a frame every 1/fps virtual seconds, a new file
// every `rollMinutes` (at the next key frame), one audio block per frame.
void Feed(const SoakLayout& layout, const StreamPlan& plan,
          host::CameraWriter* writer, const media::H264Clip& clip,
          const media::WavData& audio, SharedClock* clock,
          const std::atomic<bool>* recycled) {
  HostCounters& counters = clock->counters();
  const int64_t interval = static_cast<int64_t>(1000.0 / layout.fps);
  const int64_t roll = static_cast<int64_t>(layout.rollMinutes * 60000);
  // Cameras do not all tick together.
  int64_t due = clock->MonotonicMs() + interval * plan.channel / 17;
  int64_t fileStarted = 0;
  uint32_t sequence = 0;
  size_t unit = 0, block = 0;
  while (!stopping.load()) {
    SleepUntilVirtual(*clock, due);
    if (stopping.load()) break;
    due += interval;
    const int64_t now = clock->MonotonicMs();
    if (now > due + 10 * interval) due = now;  // a host that fell behind
    const int64_t wall = clock->UnixMs();
    const bool key = clip.units[unit].key;
    if (key && (!writer->fileOpen() || now - fileStarted >= roll)) {
      if (writer->OpenFile(WallPoint(wall))) {
        fileStarted = now;
      } else {
        ++counters.opensFailed;
      }
    }
    if (writer->fileOpen()) {
      const KezSystemTime local = host::ToSystemTime(WallPoint(wall));
      const int result =
          writer->SendVideo(clip.Unit(unit), key, ++sequence, local);
      ++counters.framesSent;
      if (result == -1) {
        ++counters.framesRefusedLowDisk;
        if (recycled->load()) ++counters.refusedAfterRecycle;
      }
      if (plan.audio) {
        writer->SendAudio(audio.Block(block));
        block = (block + 1) % audio.BlockCount();
      }
    }
    unit = (unit + 1) % clip.units.size();
  }
}

}  // namespace

std::vector<StreamPlan> Streams() {
  std::vector<StreamPlan> plan;
  for (int camera = 1; camera <= kSoakCameras; ++camera) {
    StreamPlan s;
    s.channel = camera;
    s.audio = camera % 3 == 0;
    if (camera <= 8) {
      s.host = kFirstHost;
      s.storage = {"D:\\rec\\", "E:\\rec\\"};
    } else if (camera <= 13) {
      s.host = kSecondHost;
      s.storage = {"E:\\rec\\", "D:\\rec\\"};
    } else {
      s.host = kSecondHost;
      s.storage = {"F:\\rec\\", "D:\\rec\\"};
    }
    plan.push_back(s);
  }
  // The last camera's second stream, recorded as a channel of its own.
  StreamPlan sub = plan.back();
  sub.channel = kSubStreamChannel;
  sub.audio = false;
  plan.push_back(sub);
  return plan;
}

int RunSoakHost(const SoakLayout& layout, int run) {
  struct sigaction term {};
  term.sa_handler = OnTerm;
  sigaction(SIGTERM, &term, nullptr);

  SharedClock& clock = *new SharedClock;
  std::string error;
  if (!clock.Open(layout.folder + "/clock", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  media::H264Clip clip;
  media::WavData audio;
  if (!LoadSoakMedia(&clip, &audio, &error)) {
    std::fprintf(stderr, "media: %s\n", error.c_str());
    return 2;
  }
  // The library unloads at exit, after this function: its platform and
  // the callback object stay until then.
  auto& platform = *new ScaledClockPlatform(
      Platform::Default(), &clock, layout.folder + "/lib/libKezLocalWriter.so");
  SetPlatform(&platform);
  host::Library library;
  BindLinkedExports(&library);

  std::atomic<bool> recycled{false};
  host::EventLog& events = *new host::EventLog;
  const std::string deletedLog = layout.folder + "/deleted.log";
  const std::string recordLog = layout.folder + "/records.log";
  HostCounters& counters = clock.counters();
  events.SetListener([&](const host::Event& e) {
    if (e.code == WRITER_EVENT_FILE_DELETED) {
      recycled.store(true);
      ++counters.filesDeleted;
      AppendLine(deletedLog, e.text);
    } else if (e.code == WRITER_EVENT_KEEPDAYS_END) {
      ++counters.keepDaysEnds;
    } else if (e.code == WRITER_EVENT_FILE_RECORD) {
      ++counters.fileRecords;
      AppendLine(recordLog, e.text);
    } else if (e.code == WRITER_EVENT_ERROR) {
      ++counters.errorEvents;
      const KezSystemTime t = platform.LocalTime();
      std::fprintf(stderr, "run %d %04d-%02d-%02d %02d:%02d:%02d event: %s\n",
                   run, t.year, t.month, t.day, t.hour, t.minute, t.second,
                   host::DescribeEvent(e).c_str());
    }
  });
  // Recycling that happened in an earlier run counts as well.
  if (access(deletedLog.c_str(), F_OK) == 0) recycled.store(true);

  const std::vector<StreamPlan> plans = Streams();
  std::vector<std::unique_ptr<host::CameraWriter>> writers;
  OneChannelList protectedChannel;
  protectedChannel.channel = kProtectedChannel;
  for (const StreamPlan& plan : plans) {
    host::CameraSetup setup;
    setup.camera = plan.channel;
    setup.hostFolder = plan.host;
    // A video server: keep-days looks below its host-type folder only.
    setup.hostType = 1;
    setup.hostName = plan.host;
    setup.storagePaths = plan.storage;
    setup.width = SoakClipSpec().width;
    setup.height = SoakClipSpec().height;
    writers.push_back(std::make_unique<host::CameraWriter>(library, setup));
    if (!writers.back()->Connect(&events, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    if (writers.size() == 1) {
      const int slot = writers.back()->slot();
      host::SendRecycleSettings(library, slot, layout.thresholdMb / 1024.0,
                                &events);
      KDInfo keep{};
      keep.bEnable = 1;
      std::snprintf(keep.czGUID, sizeof keep.czGUID, "%s", kFirstHost);
      keep.channel = -1;
      keep.dwDays = static_cast<uint32_t>(layout.keepDays);
      library.Reserved(slot, KEZ_WRITER_SET_KEEPDAYS, &keep);
      NvrHostInfo info{};
      info.hostType = setup.hostType;
      std::snprintf(info.hostName, sizeof info.hostName, "%s", kFirstHost);
      std::snprintf(info.serverName, sizeof info.serverName, "%s",
                    setup.serverName.c_str());
      info.channelCount = 1;
      info.neverRecycle = KEZ_NEVER_RECYCLE;
      info.channelListFlag = KEZ_CHANNEL_LIST_VALID;
      info.channelList = &protectedChannel;
      library.Reserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info);
    }
  }
  AppendLine(layout.folder + "/ready", std::to_string(run));

  std::vector<std::thread> threads;
  for (size_t i = 0; i < plans.size(); ++i) {
    threads.emplace_back(Feed, std::cref(layout), std::cref(plans[i]),
                         writers[i].get(), std::cref(clip), std::cref(audio),
                         &clock, &recycled);
  }
  for (auto& t : threads) t.join();
  for (auto& w : writers) w->CloseFile();
  for (auto& w : writers) w->Disconnect();
  // The library unloads at exit and closes whatever is still open, and
  // reports to the listener above: exit here, while everything it uses is
  // still there.
  std::fflush(nullptr);
  std::exit(0);
}

media::ClipSpec SoakClipSpec() {
  media::ClipSpec spec;
  spec.width = 320;
  spec.height = 240;
  spec.bitrateKbps = 300;
  spec.seconds = 4;
  spec.gop = 10;
  return spec;
}

bool LoadSoakMedia(media::H264Clip* clip, media::WavData* audio,
                   std::string* error) {
  const std::string cache = media::DefaultCacheFolder();
  std::string clipPath, audioPath;
  return media::EnsureH264Clip(SoakClipSpec(), cache, &clipPath, error) &&
         media::LoadH264Clip(clipPath, clip, error) &&
         media::EnsureAdpcmClip(4, cache, &audioPath, error) &&
         media::ReadWav(audioPath, audio, error);
}

}  // namespace kez::soak
