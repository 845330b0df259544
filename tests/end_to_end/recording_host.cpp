/*
 * Plays the host's side of a recording server against a loaded writer library, and works out where
 * the recordings should land. A HostCamera is driven in the order Connect, Open, sends, Close,
 * Disconnect: Connect supplies the slot, Open the stream and the start time, and frame stamps,
 * file names and paths all derive from that start time. Frames go through a PacedSender, which
 * holds the host back until the library reports the accepted bytes as written. The folder helpers
 * at the end list and total what is on disk.
 */
#include "end_to_end/recording_host.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace kez::test {

// Reads the fields as UTC, whatever the machine's time zone: 2023, 5, 29, 14, 5, 9 gives
// 1685369109. Months count from 1 here, and from 0 in std::tm.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute,
                   int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm));
}

// Returns the slot, or -1 if the connection or the callback is refused. The callback is registered
// before the host info and storage path are sent, so the recorder is already in place for events
// they cause.
int ConnectRecordingServer(LoadedLibrary& lib, const std::string& host,
                           EventRecorder* events) {
  int slot = -1;
  if (lib.connect(0, 0, 0, "host-id", host.c_str(), 0,
                  WRITER_TYPE_RECORDING_SERVER, &slot) <= 0) {
    return -1;
  }
  if (lib.regCallback(slot, events) != 1) return -1;
  _NVR_HOST_INFO info;
  std::memset(&info, 0, sizeof info);
  info.hostType = 1;  // VIDEOSERVER
  std::snprintf(info.hostName, sizeof info.hostName, "%s", host.c_str());
  lib.reserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info);
  StoragePathRecord record;
  std::memset(&record, 0, sizeof record);
  std::strcpy(record.path, "D:\\rec");
  StoragePathList list = {1, &record};
  lib.reserved(slot, KEZ_WRITER_SET_STORAGE_PATH, &list);
  return slot;
}

// After kWindow sends the next one first waits for the writer to catch up. If that wait times out,
// the frame is not sent and the counter stays above the window, so the next call waits again.
int PacedSender::Send(int stream, const FrameHeader& header,
                      const char* data) {
  if (++inFlight_ > kWindow) {
    if (!WaitWritten()) return kBehind;
    inFlight_ = 0;
  }
  const int result = lib_.send(slot_, stream, &header, data);
  // Only accepted frames count; a refused one would leave WaitWritten expecting bytes that never
  // arrive.
  if (result == 0) bytesSent_ += header.length;
  return result;
}

// Polls every millisecond for up to 20 seconds. With nothing sent yet the first poll succeeds,
// since 0 >= 0.
bool PacedSender::WaitWritten() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int64_t written = 0;
    lib_.status(slot_, WRITER_STATUS_BYTES_WRITTEN, &written);
    if (static_cast<uint64_t>(written) >= bytesSent_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

HostCamera::HostCamera(LoadedLibrary& lib, const media::H264Clip& clip,
                       int fps, int channel, std::string host)
    : lib_(lib), clip_(clip), channel_(channel), host_(std::move(host)),
      fps_(fps), sender_(lib) {}

bool HostCamera::Connect(std::string* error) {
  slot_ = ConnectRecordingServer(lib_, host_, &events);
  if (slot_ < 0) {
    *error = "connect refused";
    return false;
  }
  sender_.set_slot(slot_);
  return true;
}

bool HostCamera::Open(int64_t eventTime, std::string* error) {
  // Must be set before Name() is called below, which builds the file name from it.
  eventTime_ = eventTime;
  format_ = {};
  format_.camera = channel_;
  format_.width = 640;
  format_.height = 360;
  format_.codec = 0x34363248;  // "H264"
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::snprintf(descriptor.fileName, sizeof descriptor.fileName, "%s.avi",
                Name().c_str());
  descriptor.eventTime.seconds = static_cast<int32_t>(eventTime);
  descriptor.openResult = &openResult_;
  descriptor.videoFormat = &format_;
  if (lib_.open(slot_, &descriptor, &stream_) < 0) {
    *error = "open refused: " + Name();
    return false;
  }
  return true;
}

// Frame numbers may run past the end of the clip: its units repeat while time and sequence carry
// on. With 250 units at 25 fps, frame 260 sends unit 10, stamped 10.400 s after the start, with
// sequence 261. The clip must hold at least one unit.
int HostCamera::Send(int number) {
  const size_t index = static_cast<size_t>(number) % clip_.units.size();
  // The camera's clock: the file's start plus the frame's place.
  const int64_t ms = static_cast<int64_t>(number) * 1000 / fps_;
  const time_t at = static_cast<time_t>(eventTime_ + ms / 1000);
  std::tm tm{};
  gmtime_r(&at, &tm);
  VideoFrameInfo info = {};
  info.width = 640;
  info.height = 360;
  info.keyFlag = clip_.units[index].key ? 1 : 0;
  info.time.year = static_cast<uint16_t>(tm.tm_year + 1900);
  info.time.month = static_cast<uint16_t>(tm.tm_mon + 1);
  info.time.day = static_cast<uint16_t>(tm.tm_mday);
  info.time.hour = static_cast<uint16_t>(tm.tm_hour);
  info.time.minute = static_cast<uint16_t>(tm.tm_min);
  info.time.second = static_cast<uint16_t>(tm.tm_sec);
  info.time.millisecond = static_cast<uint16_t>(ms % 1000);
  info.sequence = number + 1;
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  header.kind = KEZ_FRAME_VIDEO;
  const std::string_view data = clip_.Unit(index);
  header.length = static_cast<uint32_t>(data.size());
  header.frameInfo.pointer = &info;
  return sender_.Send(stream_, header, data.data());
}

// Sends frames from up to but not including to; an empty range only waits for earlier frames. It
// stops at the first failure, telling a stalled writer from a refused frame.
bool HostCamera::SendAndWait(int from, int to, std::string* error) {
  for (int i = from; i < to; ++i) {
    const int result = Send(i);
    if (result == PacedSender::kBehind) {
      *error = "writer did not keep up";
      return false;
    }
    if (result != 0) {
      *error = "frame " + std::to_string(i) + " refused";
      return false;
    }
  }
  if (!WaitWritten()) {
    *error = "writer did not keep up";
    return false;
  }
  return true;
}

bool HostCamera::Close(bool wait, std::string* error) {
  // Counted before the close, because the event may arrive before the wait begins. With two files
  // already recorded, the wait is for the third event.
  const int before = events.Count(WRITER_EVENT_FILE_RECORD);
  if (lib_.close(slot_, stream_) != 1) {
    *error = "close refused";
    return false;
  }
  if (wait && !events.WaitForCode(WRITER_EVENT_FILE_RECORD, before + 1, 20000)) {
    *error = "no FILE_RECORD for " + Name();
    return false;
  }
  return true;
}

bool HostCamera::WaitWritten() { return sender_.WaitWritten(); }

void HostCamera::Disconnect() {
  if (slot_ >= 0) lib_.disconnect(slot_);
  // Makes a second Disconnect do nothing.
  slot_ = -1;
}

// Start 1685369109 on channel 3 gives event20230529140509003; the channel is padded to three
// digits.
std::string HostCamera::Name() const {
  const time_t at = static_cast<time_t>(eventTime_);
  std::tm tm{};
  gmtime_r(&at, &tm);
  char name[96];
  std::snprintf(name, sizeof name, "event%04d%02d%02d%02d%02d%02d%03d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, channel_);
  return name;
}

// The day is the UTC day of the file's start, so a recording that runs past midnight stays under
// the day it began.
static std::string DateFolder(int64_t eventTime) {
  const time_t at = static_cast<time_t>(eventTime);
  std::tm tm{};
  gmtime_r(&at, &tm);
  char date[48];
  std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday);
  return date;
}

// The path in the library's own spelling: drive letter, backslashes and all lower case, so the
// host name is lowered too.
std::string HostCamera::LibraryPath() const {
  std::string host = host_;
  for (char& c : host) c = static_cast<char>(std::tolower(c));
  char path[512];
  std::snprintf(path, sizeof path,
                "d:\\rec\\recordingsvr\\videoserver\\%s\\events\\cam%02d\\%s\\"
                "%s.avi",
                host.c_str(), channel_, DateFolder(eventTime_).c_str(),
                Name().c_str());
  return path;
}

// The same file as found on disk, with driveFolder in place of the drive letter. Folders keep
// their original case here, including the host name, which matters on a case-sensitive file
// system.
std::string HostCamera::DiskPath(const std::string& driveFolder) const {
  char path[1024];
  std::snprintf(path, sizeof path,
                "%s/rec/RecordingSvr/VIDEOSERVER/%s/Events/cam%02d/%s/%s.avi",
                driveFolder.c_str(), host_.c_str(), channel_,
                DateFolder(eventTime_).c_str(), Name().c_str());
  return path;
}

// A folder that can't be opened gives an empty list, just like an empty one. Names come in readdir
// order, which is not sorted.
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::vector<std::string> ListFilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  // A stack of folders still to visit replaces recursion.
  std::vector<std::string> pending = {folder};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    for (const std::string& name : ListFolder(dir)) {
      const std::string path = dir + "/" + name;
      struct stat info;
      // lstat does not follow symbolic links, so links are neither listed nor entered and can't
      // cause a loop. An entry that vanished since it was listed is skipped.
      if (lstat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) pending.push_back(path);
      if (S_ISREG(info.st_mode)) files.push_back(path);
    }
  }
  return files;
}

// Adds up file lengths, not allocated disk blocks; folders themselves count for nothing, and a
// file deleted during the walk adds 0.
uint64_t UsedBytes(const std::string& folder) {
  uint64_t used = 0;
  for (const std::string& path : ListFilesBelow(folder)) {
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) used += static_cast<uint64_t>(info.st_size);
  }
  return used;
}

}  // namespace kez::test
