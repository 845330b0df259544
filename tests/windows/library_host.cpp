// A Windows host of KezLocalWriter.dll, as a recording server is one: it
// loads the library with LoadLibraryA from its own folder, finds the eight
// exports by their plain names, records two cameras with video and audio
// onto the storage folder it is given, closes the first camera's file,
// and frees the library while the second camera's stream is still open.
//
//   kez_library_host.exe STORAGE_FOLDER H264_FILE WAV_FILE [exit]
//
// H264_FILE is an Annex-B stream with access-unit delimiters; WAV_FILE is
// IMA ADPCM whose blocks are sent as audio frames.  With "exit" the host
// records both cameras and ends the process with both streams open,
// without freeing the library; otherwise it goes through the library's
// whole life twice, the second time onto STORAGE_FOLDER + "2".  Exit code 0
// when every step succeeded; otherwise a line on stderr says which did not.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KezLocalWriter.h"

namespace {

using ConnectFn = int(KEZ_STDCALL*)(int, uint32_t, int, const char*,
                                    const char*, int, int, int*);
using DisconnectFn = int(KEZ_STDCALL*)(int);
using OpenFn = int(KEZ_STDCALL*)(int, const StreamDescriptor*, int*);
using SendFn = int(KEZ_STDCALL*)(int, int, const FrameHeader*, const char*);
using CloseFn = int(KEZ_STDCALL*)(int, int);
using RegCallbackFn = int(KEZ_STDCALL*)(int, WriterCallback*);
using StatusFn = int(KEZ_STDCALL*)(int, int, void*);
using ReservedFn = int(KEZ_STDCALL*)(int, int, void*);

struct Exports {
  ConnectFn connect;
  DisconnectFn disconnect;
  OpenFn open;
  SendFn send;
  CloseFn close;
  RegCallbackFn regCallback;
  StatusFn status;
  ReservedFn reserved;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "kez_library_host: %s\n", what.c_str());
  return 1;
}

template <typename T>
bool Resolve(HMODULE library, const char* name, T* out) {
  *out = reinterpret_cast<T>(
      reinterpret_cast<void*>(GetProcAddress(library, name)));
  return *out != nullptr;
}

// Counts the events a writer reports; its worker thread calls it.
class Events final : public WriterCallback {
 public:
  int KEZ_STDCALL OnEvent(int, int code, intptr_t data) override {
    if (code == WRITER_EVENT_FILE_RECORD) InterlockedIncrement(&fileRecords_);
    if (code == WRITER_EVENT_ERROR) {
      InterlockedIncrement(&errors_);
      const WriterErrorInfo* info =
          reinterpret_cast<const WriterErrorInfo*>(data);
      if (info != nullptr) {
        std::fprintf(stderr, "writer error event: code %d, %.*s\n",
                     static_cast<int>(info->errorCode),
                     info->text != nullptr ? info->textSize : 0,
                     info->text != nullptr ? info->text : "");
      }
    }
    return 0;
  }
  LONG fileRecords() const {
    return InterlockedCompareExchange(&fileRecords_, 0, 0);
  }
  LONG errors() const { return InterlockedCompareExchange(&errors_, 0, 0); }

 private:
  mutable LONG fileRecords_ = 0;
  mutable LONG errors_ = 0;
};

struct Unit {
  std::string data;
  bool key = false;
};

// Cuts an Annex-B stream at its access-unit delimiters (NAL type 9); a unit
// with an IDR slice (type 5) is a key frame.
std::vector<Unit> AccessUnits(const std::string& stream) {
  std::vector<Unit> units;
  size_t unitStart = 0;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    const size_t begin = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
    const int type = stream[i + 3] & 0x1f;
    if (units.empty() || type == 9) {
      if (!units.empty())
        units.back().data = stream.substr(unitStart, begin - unitStart);
      units.emplace_back();
      unitStart = begin;
    }
    if (type == 5) units.back().key = true;
    i += 2;
  }
  if (!units.empty()) units.back().data = stream.substr(unitStart);
  return units;
}

// The blocks of the "data" chunk of a WAV file.
bool AudioBlocks(const std::string& wav, std::vector<std::string>* blocks) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0) return false;
  uint16_t blockAlign = 0;
  size_t at = 12;
  while (at + 8 <= wav.size()) {
    uint32_t size;
    std::memcpy(&size, wav.data() + at + 4, 4);
    const std::string id = wav.substr(at, 4);
    if (id == "fmt " && at + 8 + 14 <= wav.size())
      std::memcpy(&blockAlign, wav.data() + at + 8 + 12, 2);
    if (id == "data") {
      if (blockAlign == 0) return false;
      const std::string data = wav.substr(at + 8, size);
      for (size_t b = 0; b + blockAlign <= data.size(); b += blockAlign)
        blocks->push_back(data.substr(b, blockAlign));
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in),
              std::istreambuf_iterator<char>());
  return true;
}

constexpr int kFps = 25;

class Camera {
 public:
  Camera(const Exports& lib, int channel) : lib_(lib), channel_(channel) {}

  bool Connect(const char* storage) {
    if (lib_.connect(0, 0, 0, "host-id", "winhost", 0,
                     WRITER_TYPE_RECORDING_SERVER, &slot_) <= 0) {
      return false;
    }
    lib_.regCallback(slot_, &events);
    _NVR_HOST_INFO info;
    std::memset(&info, 0, sizeof info);
    info.hostType = 1;
    std::snprintf(info.hostName, sizeof info.hostName, "winhost");
    lib_.reserved(slot_, KEZ_WRITER_SEND_HOSTINFO, &info);
    StoragePathRecord record;
    std::memset(&record, 0, sizeof record);
    std::snprintf(record.path, sizeof record.path, "%s", storage);
    StoragePathList list = {1, &record};
    lib_.reserved(slot_, KEZ_WRITER_SET_STORAGE_PATH, &list);
    return true;
  }

  bool Open() {
    format_ = {};
    format_.camera = channel_;
    format_.width = 640;
    format_.height = 360;
    format_.codec = 0x34363248;  // "H264"
    StreamDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    std::snprintf(descriptor.fileName, sizeof descriptor.fileName,
                  "EVENT20230529140509%03d.avi", channel_);
    descriptor.eventTime.seconds = 1685369109;
    descriptor.openResult = &openResult_;
    descriptor.videoFormat = &format_;
    return lib_.open(slot_, &descriptor, &stream_) >= 0;
  }

  // Every video unit, with the audio blocks interleaved by time.
  bool Record(const std::vector<Unit>& video,
              const std::vector<std::string>& audio) {
    size_t audioSent = 0;
    const double blockSeconds = 505.0 / 8000.0;
    for (size_t i = 0; i < video.size(); ++i) {
      VideoFrameInfo info = {};
      info.width = 640;
      info.height = 360;
      info.keyFlag = video[i].key ? 1 : 0;
      info.time.year = 2023;
      info.time.month = 5;
      info.time.day = 29;
      info.time.hour = 14;
      info.time.minute = 5;
      info.time.second = static_cast<uint16_t>(9 + i / kFps);
      info.time.millisecond = static_cast<uint16_t>(i % kFps * 1000 / kFps);
      info.sequence = static_cast<int32_t>(i + 1);
      if (!Send(KEZ_FRAME_VIDEO, video[i].data, &info)) return false;
      const double at = static_cast<double>(i + 1) / kFps;
      while (audioSent < audio.size() && audioSent * blockSeconds < at) {
        AudioFormatInfo audioInfo = {};
        audioInfo.valid = 1;
        if (!Send(KEZ_FRAME_AUDIO, audio[audioSent++], &audioInfo))
          return false;
      }
    }
    return WaitWritten();
  }

  bool Close() {
    const LONG before = events.fileRecords();
    if (lib_.close(slot_, stream_) != 1) return false;
    for (int waited = 0; waited < 20000; waited += 5) {
      if (events.fileRecords() > before) return true;
      Sleep(5);
    }
    return false;
  }

  void Disconnect() { lib_.disconnect(slot_); }

  void StartRecycling() {
    RecycleSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.enable = 1;
    settings.size = 1;
    settings.unit = KEZ_UNIT_MEGABYTES;
    lib_.reserved(slot_, KEZ_WRITER_SET_RECYCLEINFO, &settings);
  }

  Events events;

 private:
  bool Send(int kind, const std::string& data, const void* info) {
    // The ring holds 100 frames: stay well below by waiting for the writer.
    if (++inFlight_ > 40) {
      if (!WaitWritten()) return false;
      inFlight_ = 0;
    }
    FrameHeader header;
    std::memset(&header, 0, sizeof header);
    header.kind = kind;
    header.length = static_cast<uint32_t>(data.size());
    header.frameInfo.pointer = info;
    if (lib_.send(slot_, stream_, &header, data.data()) != 0) return false;
    bytesSent_ += data.size();
    return true;
  }

  bool WaitWritten() {
    for (int waited = 0; waited < 20000; waited += 1) {
      int64_t written = 0;
      lib_.status(slot_, WRITER_STATUS_BYTES_WRITTEN, &written);
      if (static_cast<uint64_t>(written) >= bytesSent_) return true;
      Sleep(1);
    }
    return false;
  }

  const Exports& lib_;
  const int channel_;
  int slot_ = -1;
  int stream_ = -1;
  uint64_t bytesSent_ = 0;
  int inFlight_ = 0;
  StreamOpenResult openResult_ = {};
  VideoFormatInfo format_ = {};
};

// One life of the library: load, record, free (or exit).
int Session(const std::string& storage, const std::vector<Unit>& video,
            const std::vector<std::string>& audio, bool exitWithStreamsOpen) {
  HMODULE library = LoadLibraryA("KezLocalWriter.dll");
  if (library == nullptr) return Fail("LoadLibraryA failed");
  Exports lib;
  if (!Resolve(library, "KezWriterConnect", &lib.connect) ||
      !Resolve(library, "KezWriterDisconnect", &lib.disconnect) ||
      !Resolve(library, "KezWriterOpenDataStream", &lib.open) ||
      !Resolve(library, "KezWriterSendData", &lib.send) ||
      !Resolve(library, "KezWriterCloseDataStream", &lib.close) ||
      !Resolve(library, "KezWriterRegCallback", &lib.regCallback) ||
      !Resolve(library, "KezWriterGetWriterStatus", &lib.status) ||
      !Resolve(library, "KezWriterReserved", &lib.reserved)) {
    return Fail("an export is missing");
  }

  Camera first(lib, 1), second(lib, 2);
  if (!first.Connect(storage.c_str()) || !second.Connect(storage.c_str()))
    return Fail("connect refused");
  // Starts the recycle worker (a threshold far below the free space), so
  // that the unload stops it too.
  first.StartRecycling();
  if (!first.Open() || !second.Open()) return Fail("open refused");
  if (!first.Record(video, audio)) return Fail("camera 1 did not record");
  if (!second.Record(video, audio)) return Fail("camera 2 did not record");
  if (exitWithStreamsOpen) {
    // The process ends with the library loaded: Windows ends the writers'
    // threads first, and the library must not wait for them.
    std::printf("exiting\n");
    std::fflush(stdout);
    std::exit(0);
  }
  if (!first.Close()) return Fail("camera 1's file was not recorded");
  first.Disconnect();
  if (first.events.errors() != 0 || second.events.errors() != 0)
    return Fail("the writers reported errors");
  // The second camera's stream is still open: the unload closes its files.
  if (!FreeLibrary(library)) return Fail("FreeLibrary failed");
  if (GetModuleHandleA("KezLocalWriter.dll") != nullptr)
    return Fail("the library is still loaded");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "exit") == 0))
    return Fail("usage: STORAGE_FOLDER H264_FILE WAV_FILE [exit]");
  std::string h264, wav;
  if (!ReadFile(argv[2], &h264)) return Fail("cannot read the H.264 file");
  if (!ReadFile(argv[3], &wav)) return Fail("cannot read the WAV file");
  const std::vector<Unit> video = AccessUnits(h264);
  std::vector<std::string> audio;
  if (video.empty() || !video[0].key) return Fail("no key frame first");
  if (!AudioBlocks(wav, &audio)) return Fail("no audio blocks");
  if (argc == 5) return Session(argv[1], video, audio, true);
  // Twice: a library loaded again after it was freed starts afresh.
  for (const std::string& storage :
       {std::string(argv[1]), std::string(argv[1]) + "2"}) {
    if (int failed = Session(storage, video, audio, false)) return failed;
  }
  std::printf("recorded\n");
  return 0;
}
