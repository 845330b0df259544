// The export boundary as a host drives it, with every record the host
// hands over taken from the input: connects, stream descriptors, frames of
// any length, status queries and every control command (host information
// with a channel-list object answering any size, login, storage paths,
// recycle settings, quota, keep-days), in any order on a few slots.  The
// pointers inside the records are the harness's own objects, as a host's
// would be; the lengths that come with a buffer are kept true to it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "fuzz_env.h"

namespace {

using kez::fuzz::Input;

struct QuietCallback : WriterCallback {
  int KEZ_STDCALL OnEvent(int, int, intptr_t) override { return 0; }
};

// Answers any size and writes what the input says, never more than the
// buffer it is given.
struct FuzzChannelList : KezChannelList {
  int size = 0;
  int result = 0;
  std::string bytes;
  int KEZ_STDCALL GetSerializedSize() override { return size; }
  int KEZ_STDCALL Serialize(void* buffer, int bufferSize) override {
    if (buffer != nullptr && bufferSize > 0) {
      const size_t n = std::min(bytes.size(), static_cast<size_t>(bufferSize));
      std::memcpy(buffer, bytes.data(), n);
    }
    return result;
  }
};

QuietCallback callback;

// A folder path on the fuzz drive: whatever the input says comes after the
// drive, so that even a path that tries to climb stays on it.
std::string DrivePath(Input& in) {
  std::string text = in.Text(60);
  for (char& c : text) {
    if (c == 0) c = '_';
  }
  return "d:\\" + text;
}

void Command(Input& in, int slot) {
  const int command = in.Byte() % 7;  // 6: a code the library does not know
  switch (command) {
    case KEZ_WRITER_SEND_HOSTINFO: {
      _NVR_HOST_INFO info;
      in.Fill(&info, sizeof info);
      FuzzChannelList list;
      list.size = static_cast<int>(in.U32() % 2 ? in.U32() : in.Byte());
      list.result = in.Byte() % 3;
      list.bytes = in.Text(255);
      info.channelList = in.Bool() ? &list : nullptr;
      KezWriterReserved(slot, command, &info);
      break;
    }
    case KEZ_WRITER_SEND_LOGIN_INFO: {
      WriterLoginInfo login;
      in.Fill(&login, sizeof login);
      KezWriterReserved(slot, command, &login);
      break;
    }
    case KEZ_WRITER_SET_STORAGE_PATH: {
      std::vector<StoragePathRecord> records(in.Byte() % 4);
      for (auto& record : records) {
        std::memset(&record, 0, sizeof record);
        record.pathTag = static_cast<int32_t>(in.U32());
        const std::string path = DrivePath(in);
        std::memcpy(record.path, path.c_str(), path.size() + 1);
      }
      StoragePathList list;
      list.count = static_cast<uint32_t>(records.size());
      list.records = records.empty() ? nullptr : records.data();
      KezWriterReserved(slot, command, &list);
      break;
    }
    case KEZ_WRITER_SET_RECYCLEINFO: {
      RecycleSettings settings;
      in.Fill(&settings, sizeof settings);
      settings.callback = in.Bool() ? &callback : nullptr;
      KezWriterReserved(slot, command, &settings);
      break;
    }
    case KEZ_WRITER_SET_QUOTAINFO: {
      QuotaInfo quota;
      in.Fill(&quota, sizeof quota);
      KezWriterReserved(slot, command, &quota);
      break;
    }
    case KEZ_WRITER_SET_KEEPDAYS: {
      KDInfo record;
      in.Fill(&record, sizeof record);
      KezWriterReserved(slot, command, &record);
      break;
    }
    default: {
      uint8_t record[512];
      in.Fill(record, sizeof record);
      KezWriterReserved(slot, 6 + in.Byte(), record);
      KezWriterReserved(slot, in.Byte() % 6, nullptr);
      break;
    }
  }
}

void Status(Input& in, int slot) {
  const int which = in.Byte() % 4;
  if (which == 0) {
    StorageStatus status{};
    KezWriterGetWriterStatus(slot, WRITER_STATUS_STORAGE, &status);
    std::free(status.drives);
  } else if (which == 1) {
    std::vector<DriveStatus> drives(26);
    StorageStatus status{26, drives.data()};
    KezWriterGetWriterStatus(slot, WRITER_STATUS_STORAGE, &status);
  } else {
    // Room for the largest answer of any code.
    alignas(8) uint8_t out[256] = {};
    const int code = which == 2 ? WRITER_STATUS_WRITE_RATE + in.Byte() % 2
                                : static_cast<int>(in.U32());
    if (code != WRITER_STATUS_STORAGE) {
      KezWriterGetWriterStatus(slot, code, out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Folder();
  static unsigned runs = 0;
  if (++runs % 200 == 0) kez::fuzz::EmptyFolder(kez::fuzz::DriveFolder());
  kez::fuzz::ForgetStorageFolders();

  Input in(data, size);
  std::vector<int> slots;
  std::vector<int> streams;
  auto pickSlot = [&]() -> int {
    const uint8_t b = in.Byte();
    if (slots.empty() || b >= 240) return static_cast<int>(b) - 245;
    return slots[b % slots.size()];
  };
  auto pickStream = [&]() -> int {
    const uint8_t b = in.Byte();
    if (streams.empty() || b >= 240) return static_cast<int>(b) - 245;
    return streams[b % streams.size()];
  };

  for (int op = 0; op < 48 && in.left() > 0; ++op) {
    switch (in.Byte() % 8) {
      case 0: {
        if (slots.size() >= 3) break;
        const uint8_t t = in.Byte();
        const int type = t < 120   ? WRITER_TYPE_RECORDING_SERVER
                         : t < 240 ? WRITER_TYPE_BACKUP
                                   : t;
        const uint32_t mask = in.Bool() ? 1u << 3 : in.U32();
        const std::string hostId = in.Text(40);
        std::string folder = in.Text(40);
        for (char& c : folder) {
          if (c == 0) c = '_';
        }
        int out = 0;
        const int slot = KezWriterConnect(0, mask, 0, hostId.c_str(),
                                          folder.c_str(), 0, type, &out);
        if (slot > 0) slots.push_back(slot);
        break;
      }
      case 1: {
        if (slots.empty()) break;
        const size_t i = in.Byte() % slots.size();
        KezWriterDisconnect(slots[i]);
        slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      case 2: {
        StreamDescriptor descriptor;
        in.Fill(&descriptor, sizeof descriptor);
        StreamOpenResult result;
        VideoFormatInfoExt format;
        in.Fill(&format, sizeof format);
        descriptor.openResult = in.Bool() ? &result : nullptr;
        descriptor.videoFormat = in.Bool() ? &format : nullptr;
        int out = 0;
        const int stream =
            KezWriterOpenDataStream(pickSlot(), &descriptor, &out);
        if (stream >= 0) streams.push_back(stream);
        break;
      }
      case 3: {
        FrameHeader header;
        in.Fill(&header, sizeof header);
        alignas(8) uint8_t frameInfo[128];
        in.Fill(frameInfo, sizeof frameInfo);
        header.frameInfo.pointer = in.Bool() ? frameInfo : nullptr;
        // A frame of any length, up to 1 MB: its first bytes from the input.
        header.length %= (1u << 20);
        std::vector<char> frame(header.length);
        in.Fill(frame.data(), std::min<size_t>(frame.size(), 4096));
        const int slot = pickSlot();
        KezWriterSendData(slot, pickStream(), &header,
                          frame.empty() ? nullptr : frame.data());
        break;
      }
      case 4: {
        const int slot = pickSlot();
        KezWriterCloseDataStream(slot, pickStream());
        break;
      }
      case 5:
        KezWriterRegCallback(pickSlot(), in.Bool() ? &callback : nullptr);
        break;
      case 6:
        Status(in, pickSlot());
        break;
      case 7:
        Command(in, pickSlot());
        break;
    }
  }
  for (int slot : slots) KezWriterDisconnect(slot);
  return 0;
}
