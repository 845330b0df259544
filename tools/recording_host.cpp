/*
 * Drives a recording library that is loaded at run time, as a set of cameras would. The
 * environment variables and folders are prepared, the library's exported functions are resolved, a
 * writer takes a slot for one camera, and a feed plays a looping clip and sound track into it on a
 * computed timeline. Each layer needs the one before it: a writer calls through the loaded
 * function pointers, and a feed opens files and sends frames through its writer. Reports return
 * through an event log whose mutex lets callbacks and readers run on different threads. In
 * copy-only mode the library is bypassed and frames are copied into a local ring instead.
 */
#include "tools/recording_host.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

namespace kez::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Copies `text` into a fixed NUL-terminated field, cutting it to fit.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  // The text is passed as an argument, so a '%' in a path stays literal. A field of N bytes keeps
  // at most N - 1 of them, and the terminator is written even when the text is cut.
  snprintf(field, N, "%s", text.c_str());
}

// Reads at most `limit` bytes, so text that lacks a terminator within that range is cut there
// instead of being read past it. Null gives an empty string.
std::string TextAt(const char* text, size_t limit) {
  if (text == nullptr) return std::string();
  return std::string(text, strnlen(text, limit));
}

const char* ErrorName(int code) {
  switch (code) {
    case WRITER_ERR_FILE_NOT_FOUND:
      return "file not found";
    case WRITER_ERR_INVALID_FILE:
      return "invalid file";
    case WRITER_ERR_ACCESS_DENIED:
      return "access denied";
    case WRITER_ERR_BAD_PATH:
      return "bad path";
    case WRITER_ERR_BAD_SEEK:
      return "bad seek";
    case WRITER_ERR_DIRECTORY_FULL:
      return "directory full";
    case WRITER_ERR_END_OF_FILE:
      return "end of file";
    case WRITER_ERR_HARD_IO:
      return "hardware I/O error";
    case WRITER_ERR_LOCK_VIOLATION:
      return "lock violation";
    case WRITER_ERR_DISK_FULL:
      return "disk full";
    case WRITER_ERR_UNEXPECTED:
      return "unexpected";
    case WRITER_ERR_REMOVE_CURRENT_DIR:
      return "remove current dir";
    case WRITER_ERR_SHARING_VIOLATION:
      return "sharing violation";
    case WRITER_ERR_TOO_MANY_OPEN_FILES:
      return "too many open files";
    case WRITER_ERR_NOT_READY:
      return "not ready";
    case WRITER_ERR_TIMEOUT:
      return "time-out";
    default:
      return "unknown error";
  }
}

// An empty variable counts as unset, which is why setenv must be told to overwrite. A value that
// is already there is kept and reported as success, but only variables changed here are added to
// `set`, as NAME=value.
bool SetIfUnset(const char* name, const std::string& value,
                std::vector<std::string>* set) {
  const char* current = getenv(name);
  if (current != nullptr && *current != '\0') return true;
  if (setenv(name, value.c_str(), 1) != 0) return false;
  set->push_back(std::string(name) + "=" + value);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

bool PrepareEnvironment(const std::string& outputFolder, char driveLetter,
                        HostEnvironment* env, std::string* error) {
  // Fills `env` and sets the variables that the user has not set. A false return can come after
  // some of them were set; env->set then lists those.
  std::error_code ec;
  fs::create_directories(outputFolder, ec);
  fs::path out = fs::weakly_canonical(fs::absolute(outputFolder, ec), ec);
  // A path that exists but is a plain file raises no error from the canonical form, so the
  // directory test is what refuses it.
  if (ec || !fs::is_directory(out)) {
    *error = "cannot create the output folder " + outputFolder;
    return false;
  }
  env->outputFolder = out.string();
  env->driveLetter =
      static_cast<char>(toupper(static_cast<unsigned char>(driveLetter)));
  env->set.clear();

  // A KEZ_DRIVES from outside is left as it is. Otherwise one drive is mapped below the output
  // folder: letter 'd' gives the entry "D=<output>/drive-d".
  const char* drives = getenv("KEZ_DRIVES");
  if (drives == nullptr || *drives == '\0') {
    std::string folder = (out / (std::string("drive-") +
                                 static_cast<char>(tolower(env->driveLetter))))
                             .string();
    // The list's own separators cannot be part of a folder name in it.
    if (folder.find_first_of(";,") != std::string::npos) {
      *error = "the output folder must not contain ';' or ',': " + folder;
      return false;
    }
    fs::create_directories(folder, ec);
    if (!SetIfUnset("KEZ_DRIVES",
                    std::string(1, env->driveLetter) + "=" + folder,
                    &env->set)) {
      *error = "cannot set KEZ_DRIVES";
      return false;
    }
  }
  // Reads the mapping back through the parser even when it was just written, so both cases give
  // the folder in the same way, and an outside list that lacks this letter is caught here.
  env->driveFolder = DriveFolderFromEnvironment(env->driveLetter);
  // KEZ_DRIVES is set and not empty by now, so the getenv in the message cannot return null.
  if (env->driveFolder.empty()) {
    *error = std::string("KEZ_DRIVES does not map drive ") + env->driveLetter +
             ": (KEZ_DRIVES=" + getenv("KEZ_DRIVES") + ")";
    return false;
  }
  fs::create_directories(out / "locks", ec);
  if (!SetIfUnset("KEZ_EXE_FOLDER", out.string(), &env->set) ||
      !SetIfUnset("KEZ_DEBUG_OUTPUT", (out / "kezlocalwriter.log").string(),
                  &env->set) ||
      !SetIfUnset("KEZ_LOCK_DIR", (out / "locks").string(), &env->set)) {
    *error = "cannot set the library's environment";
    return false;
  }
  return true;
}

// Parses a list of "letter=folder" entries separated by ';', where a ',' ends the folder. With
// "C=/a,100;D=/b", 'c' gives "/a" and 'D' gives "/b". Letters match in either case, the first
// match wins, and no match gives an empty string.
std::string DriveFolderFromEnvironment(char letter) {
  const char* drives = getenv("KEZ_DRIVES");
  if (drives == nullptr) return std::string();
  std::string list = drives;
  size_t at = 0;
  // `at` may equal the size, which yields one last empty entry; the step past `end` then ends the
  // loop.
  while (at <= list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(at, end - at);
    size_t first = entry.find_first_not_of(" \t");
    if (first != std::string::npos) entry = entry.substr(first);
    // The size test passes over an entry such as "D=" that names no folder, and makes the reads of
    // the first two characters valid.
    if (entry.size() > 2 && entry[1] == '=' &&
        tolower(static_cast<unsigned char>(entry[0])) ==
            tolower(static_cast<unsigned char>(letter))) {
      // The comma is found in the whole entry, so the two characters of "C=" are taken off to get
      // a length: in "C=/a,100" it stands at 4, which leaves 2 characters, "/a".
      return entry.substr(2, entry.find(',') == std::string::npos
                                 ? std::string::npos
                                 : entry.find(',') - 2);
    }
    at = end + 1;
  }
  return std::string();
}

std::string DefaultLibraryPath() {
#ifdef KEZ_LIBRARY_PATH
  return KEZ_LIBRARY_PATH;
#else
  return "libKezLocalWriter.so";
#endif
}

Library::~Library() { Unload(); }

// dlopen recognises a library that is already loaded by its file, so a copy in a folder of its own
// loads as a separate instance with its own global state. Two instances therefore need two
// folders, as the copy's file name is fixed.
bool Library::LoadCopy(const std::string& path, const std::string& folder,
                       std::string* error) {
  const std::string copy = folder + "/libKezLocalWriter.so";
  std::error_code ec;
  std::filesystem::copy_file(
      path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = "cannot copy " + path + ": " + ec.message();
    return false;
  }
  return Load(copy, error);
}

// Drops the library loaded before, even if the new load then fails. The members are assigned only
// after all eight symbols are found, so a failure leaves the object unloaded with null pointers,
// not half filled.
bool Library::Load(const std::string& path, std::string* error) {
  Unload();
  // RTLD_NOW makes an unresolved function fail here, with a message, and not at its first call.
  // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  void* symbols[8] = {};
  // The order here must match the indexes used in the casts below; the casts hide a mismatch from
  // the compiler.
  const char* names[8] = {"KezWriterConnect",         "KezWriterDisconnect",
                          "KezWriterOpenDataStream",  "KezWriterSendData",
                          "KezWriterCloseDataStream", "KezWriterRegCallback",
                          "KezWriterGetWriterStatus", "KezWriterReserved"};
  for (int i = 0; i < 8; ++i) {
    symbols[i] = dlsym(handle, names[i]);
    if (symbols[i] == nullptr) {
      *error = path + " does not export " + names[i] +
               " (is the library's recording path built yet?)";
      dlclose(handle);
      return false;
    }
  }
  Connect = reinterpret_cast<decltype(Connect)>(symbols[0]);
  Disconnect = reinterpret_cast<decltype(Disconnect)>(symbols[1]);
  OpenDataStream = reinterpret_cast<decltype(OpenDataStream)>(symbols[2]);
  SendData = reinterpret_cast<decltype(SendData)>(symbols[3]);
  CloseDataStream = reinterpret_cast<decltype(CloseDataStream)>(symbols[4]);
  RegCallback = reinterpret_cast<decltype(RegCallback)>(symbols[5]);
  GetWriterStatus = reinterpret_cast<decltype(GetWriterStatus)>(symbols[6]);
  Reserved = reinterpret_cast<decltype(Reserved)>(symbols[7]);
  handle_ = handle;
  return true;
}

// May be called repeatedly: the handle is cleared with the pointers, so a second call, or the
// destructor after it, does nothing.
void Library::Unload() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
  Connect = nullptr;
  Disconnect = nullptr;
  OpenDataStream = nullptr;
  SendData = nullptr;
  CloseDataStream = nullptr;
  RegCallback = nullptr;
  GetWriterStatus = nullptr;
  Reserved = nullptr;
}

// ---------------------------------------------------------------------------

std::string EventName(int code) {
  switch (code) {
    case WRITER_EVENT_STOPPED:
      return "STOPPED";
    case WRITER_EVENT_STREAM_OPENED:
      return "STREAM_OPENED";
    case WRITER_EVENT_ERROR:
      return "ERROR";
    case WRITER_EVENT_FILE_COMPLETED:
      return "FILE_COMPLETED";
    case WRITER_EVENT_CALLBACK_REGISTERED:
      return "CALLBACK_REGISTERED";
    case WRITER_EVENT_FILE_RECORD:
      return "FILE_RECORD";
    case WRITER_EVENT_FILE_DELETED:
      return "FILE_DELETED";
    case WRITER_EVENT_RECYCLE_BEGIN:
      return "RECYCLE_BEGIN";
    case WRITER_EVENT_RECYCLE_END:
      return "RECYCLE_END";
    case WRITER_EVENT_KEEPDAYS_BEGIN:
      return "KEEPDAYS_BEGIN";
    case WRITER_EVENT_KEEPDAYS_END:
      return "KEEPDAYS_END";
    default: {
      char name[16];
      snprintf(name, sizeof name, "0x%04X", static_cast<unsigned>(code));
      return name;
    }
  }
}

// The line is cut at 511 characters. For errors, file records and deletions it shows the text that
// OnEvent copied out; other events show the raw context and data.
std::string DescribeEvent(const Event& e) {
  char line[512];
  switch (e.code) {
    case WRITER_EVENT_ERROR:
      snprintf(line, sizeof line, "ERROR %d (%s)%s%s", e.errorCode,
               ErrorName(e.errorCode), e.text.empty() ? "" : " ",
               e.text.c_str());
      break;
    case WRITER_EVENT_FILE_RECORD:
      snprintf(line, sizeof line,
               "FILE_RECORD channel %d, %u bytes, %u frames, %s",
               e.record.channel, e.record.fileLength, e.record.frameCount,
               e.text.c_str());
      break;
    case WRITER_EVENT_FILE_DELETED:
      snprintf(line, sizeof line, "FILE_DELETED %s", e.text.c_str());
      break;
    default:
      snprintf(line, sizeof line, "%s (context %d, data %lld)",
               EventName(e.code).c_str(), e.context,
               static_cast<long long>(e.data));
  }
  return line;
}

// `data` is a pointer for errors, file records and deletions, and is kept as a plain number for
// other codes. The return value is 0 in every case, also when storing the event or the listener
// throws.
int KEZ_STDCALL EventLog::OnEvent(int context, int code, intptr_t data) {
  // Nothing may be thrown back into the library.
  try {
    Event e;
    e.context = context;
    e.code = code;
    e.data = data;
    e.when = Clock::now();
    // A zero `data` would be a null pointer, so such an event is logged with its code alone.
    if (code == WRITER_EVENT_ERROR && data != 0) {
      const auto* info = reinterpret_cast<const WriterErrorInfo*>(data);
      e.errorCode = info->errorCode;
      e.text = TextAt(info->text, 260);
    } else if (code == WRITER_EVENT_FILE_RECORD && data != 0) {
      memcpy(&e.record, reinterpret_cast<const void*>(data), sizeof e.record);
      e.hasRecord = true;
      e.text = TextAt(e.record.path, 260);
      // The path now lives in `text`; clearing the pointer keeps the stored copy from referring to
      // the library's memory.
      e.record.path = nullptr;
    } else if (code == WRITER_EVENT_FILE_DELETED && data != 0) {
      e.text =
          TextAt(reinterpret_cast<const DeletedFileNotice*>(data)->path, 260);
    }
    std::function<void(const Event&)> listener;
    {
      // The event is stored before the listener runs, so the listener finds it in Events(). The
      // listener is copied and called after the lock is released, since calling Events() or
      // Count() under this mutex would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
      listener = listener_;
    }
    if (listener) listener(e);
  } catch (...) {
  }
  return 0;
}

// Applies to events stored from now on; earlier ones are not replayed. A callback that has already
// copied the old listener may still be running it after this returns, so what that listener
// captured must stay alive.
void EventLog::SetListener(std::function<void(const Event&)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

// Returns a copy, so the caller can walk it while callbacks go on adding events.
std::vector<Event> EventLog::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t EventLog::Count(int code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Event& e : events_) n += e.code == code ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------

KezSystemTime ToSystemTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(since / 1000);
  int millis = static_cast<int>(since % 1000);
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ms gives second 0
  // and remainder -1, which becomes second -1 and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  struct tm local {};
  localtime_r(&seconds, &local);
  KezSystemTime st{};
  st.year = static_cast<uint16_t>(local.tm_year + 1900);
  st.month = static_cast<uint16_t>(local.tm_mon + 1);
  st.dayOfWeek = static_cast<uint16_t>(local.tm_wday);
  st.day = static_cast<uint16_t>(local.tm_mday);
  st.hour = static_cast<uint16_t>(local.tm_hour);
  st.minute = static_cast<uint16_t>(local.tm_min);
  st.second = static_cast<uint16_t>(local.tm_sec);
  st.millisecond = static_cast<uint16_t>(millis);
  return st;
}

// The name resolves to one second and to the camera number modulo 1000: two files that one camera
// starts within a second share a name, and so do cameras 7 and 1007, both "007".
std::string EventFileName(const KezSystemTime& s, int camera) {
  char name[64];
  snprintf(name, sizeof name, "event%04d%02d%02d%02d%02d%02d%03d.avi", s.year,
           s.month, s.day, s.hour, s.minute, s.second, camera % 1000);
  return name;
}

void SendRecycleSettings(const Library& library, int slot, double gigabytes,
                         WriterCallback* callback) {
  RecycleSettings settings{};
  // Zero or a negative size turns recycling off.
  settings.enable = gigabytes > 0 ? 1 : 0;
  settings.size = static_cast<float>(gigabytes);
  settings.unit = KEZ_UNIT_GIGABYTES;
  settings.callback = callback;
  library.Reserved(slot, KEZ_WRITER_SET_RECYCLEINFO, &settings);
}

CameraWriter::CameraWriter(const Library& library, CameraSetup setup)
    : library_(library), setup_(std::move(setup)) {
  // Kept as a member because every opened stream's descriptor points to it.
  format_.camera = setup_.camera;
  format_.width = setup_.width;
  format_.height = setup_.height;
  format_.codec = static_cast<int32_t>(setup_.codec);
}

CameraWriter::~CameraWriter() { Disconnect(); }

bool CameraWriter::Connect(EventLog* events, std::string* error) {
  // Copy-only mode takes no slot and never calls the library, so `events` receives nothing.
  if (setup_.copyOnly) return true;
  int slot = -1;
  int result = library_.Connect(0, 0, 0, setup_.hostName.c_str(),
                                setup_.hostFolder.c_str(), 0,
                                WRITER_TYPE_RECORDING_SERVER, &slot);
  // Both the result and the slot must be at least 1. On failure slot_ keeps its old value.
  if (result < 1 || slot < 1) {
    *error = "KezWriterConnect found no free slot for camera " +
             std::to_string(setup_.camera);
    return false;
  }
  slot_ = slot;
  // The callback is registered before the settings are sent, so events they raise are logged too.
  // The library is handed the bare pointer, so the log must outlive the connection.
  library_.RegCallback(slot_, events);

  NvrHostInfo info{};
  info.hostType = setup_.hostType;
  CopyText(info.hostName, setup_.hostName);
  info.channelCount = 1;
  CopyText(info.serverName, setup_.serverName);
  library_.Reserved(slot_, KEZ_WRITER_SEND_HOSTINFO, &info);

  // `list` only points to these records, so the vector has to live until the Reserved call below
  // returns.
  std::vector<StoragePathRecord> records(setup_.storagePaths.size());
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].pathTag = static_cast<int32_t>(i);
    CopyText(records[i].path, setup_.storagePaths[i]);
  }
  StoragePathList list{};
  list.count = static_cast<uint32_t>(records.size());
  list.records = records.data();
  library_.Reserved(slot_, KEZ_WRITER_SET_STORAGE_PATH, &list);
  return true;
}

bool CameraWriter::OpenFile(std::chrono::system_clock::time_point start) {
  using namespace std::chrono;
  KezSystemTime local = ToSystemTime(start);
  fileName_ = EventFileName(local, setup_.camera);

  StreamDescriptor d{};
  d.streamTag = setup_.camera;
  d.channel = static_cast<uint16_t>(setup_.camera);
  CopyText(d.fileName, fileName_);
  d.format = 0;  // video through the first AVI editor
  auto millis = duration_cast<milliseconds>(start.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm tm_local {};
  localtime_r(&seconds, &tm_local);
  d.eventTime.seconds = static_cast<int32_t>(seconds);
  d.eventTime.millisecond = static_cast<uint16_t>(millis % 1000);
  // tm_gmtoff counts seconds east of UTC, while this field takes minutes west of it: one hour east
  // is 3600, which gives -60.
  d.eventTime.timeZone = static_cast<int16_t>(-tm_local.tm_gmtoff / 60);
  d.eventTime.daylight = static_cast<int16_t>(tm_local.tm_isdst > 0 ? 1 : 0);
  // This and the format are addresses of members, not locals, so they stay valid after this
  // function returns.
  d.openResult = &openResult_;
  d.videoFormat = &format_;

  // Any stream number from 0 up counts as open, so 0 lets Send run without a library stream.
  if (setup_.copyOnly) {
    stream_ = 0;
    return true;
  }
  int out = -1;
  int stream = library_.OpenDataStream(slot_, &d, &out);
  // The writer sends every later frame to the stream of its last open, so a
  // failed open leaves nothing to send to.
  stream_ = stream >= 0 ? stream : -1;
  return stream_ >= 0;
}

// Returns 0 without sending when no file is open, so 0 does not prove that a frame was taken; -1
// is the result treated as a refusal.
int CameraWriter::Send(int kind, std::string_view data, const void* info) {
  if (stream_ < 0) return 0;
  FrameHeader header{};
  header.kind = kind;
  header.length = static_cast<uint32_t>(data.size());
  header.frameInfo.pointer = info;
  // What the library's intake cannot do without: the copy into a ring, of
  // buffers that are mapped but have left the caches since their last
  // frame.  Growing one inside the timed copy would time the new pages'
  // faults too, and growing it just before times a copy into a buffer still
  // in the cache: a slot grows before the clock starts, by half as much
  // again, so that it seldom grows after its first frame.
  std::string* slot = nullptr;
  if (setup_.copyOnly) {
    if (copyRing_.empty()) copyRing_.resize(100);
    slot = &copyRing_[copyNext_];
    copyNext_ = (copyNext_ + 1) % copyRing_.size();
    // A 4000-byte frame makes a 6000-byte buffer, so later frames of up to 6000 bytes fit without
    // growing it.
    if (slot->size() < data.size()) slot->resize(data.size() + data.size() / 2);
  }
  // The clock is read around the copy or the call only when someone observes, which keeps its cost
  // out of unobserved runs.
  const auto before = observer_ != nullptr ? Clock::now() : Clock::time_point();
  int result = 0;
  if (slot != nullptr) {
    if (!data.empty()) memcpy(slot->data(), data.data(), data.size());
  } else {
    result = library_.SendData(slot_, stream_, &header, data.data());
  }
  if (observer_ != nullptr) {
    observer_->OnSent(kind, data.size(), before, Clock::now(), result);
  }
  // inFlight_ holds the running byte total at the end of each frame: frames of 100, 150 and 150
  // bytes queue 100, 250 and 400. HasRoom compares these with the library's written total. Refused
  // and empty frames are left out, as they would add nothing to wait for.
  if (result != -1 && !data.empty()) {
    sentBytes_ += data.size();
    inFlight_.push_back(sentBytes_);
    lastProgress_ = Clock::now();
  }
  return result;
}

// `info` is a local that the frame header points to, so it is valid only until Send returns.
int CameraWriter::SendVideo(std::string_view unit, bool key, uint32_t sequence,
                            const KezSystemTime& cameraTime) {
  VideoFrameInfo info{};
  info.width = setup_.width;
  info.height = setup_.height;
  info.keyFlag = key ? 1 : 0;
  info.time = cameraTime;
  info.sequence = static_cast<int32_t>(sequence);
  return Send(KEZ_FRAME_VIDEO, unit, &info);
}

int CameraWriter::SendAudio(std::string_view block) {
  AudioFormatInfo info{};
  info.valid = 1;
  return Send(KEZ_FRAME_AUDIO, block, &info);
}

void CameraWriter::CloseFile() {
  if (stream_ < 0) return;
  if (!setup_.copyOnly) library_.CloseDataStream(slot_, stream_);
  stream_ = -1;
}

// Once the library is unloaded its pointers are null, so the slot is left alone. This does not
// close the open stream first; call CloseFile before it where that matters.
void CameraWriter::Disconnect() {
  if (slot_ < 0 || !library_.loaded()) return;
  library_.Disconnect(slot_);
  slot_ = -1;
  stream_ = -1;
}

// `written` starts at 0, so a status call that leaves it untouched, like a negative count, reads
// as nothing written.
uint64_t CameraWriter::BytesWritten() const {
  if (slot_ < 0) return 0;
  int64_t written = 0;
  library_.GetWriterStatus(slot_, WRITER_STATUS_BYTES_WRITTEN, &written);
  return written > 0 ? static_cast<uint64_t>(written) : 0;
}

// Limits the frames handed over but not yet written to `window`, which must be at least 1. True
// means another frame may be sent.
bool CameraWriter::HasRoom(size_t window, std::chrono::milliseconds stall) {
  // The library is asked only when the window is full, so finished frames stay queued until then.
  if (inFlight_.size() < window) return true;
  const uint64_t written = BytesWritten() + writtenAdjust_;
  const auto now = Clock::now();
  bool progressed = false;
  // With 100, 250 and 400 queued and 260 written, the first two frames are done and one remains.
  while (!inFlight_.empty() && inFlight_.front() <= written) {
    inFlight_.pop_front();
    progressed = true;
  }
  if (progressed) lastProgress_ = now;
  if (inFlight_.size() < window) return true;
  if (now - lastProgress_ >= stall) {
    // Frames the library refused are never written; give up on them rather
    // than wait for ever.
    ++stalls_;
    // Counts the abandoned bytes as written, or every later total would stay out of reach. With
    // 400 queued last and 260 written, 140 is added for good.
    writtenAdjust_ += inFlight_.back() - written;
    inFlight_.clear();
    lastProgress_ = now;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

CameraFeed::CameraFeed(CameraWriter* writer, const media::H264Clip* clip,
                       const media::WavData* audio, FeedOptions options)
    : writer_(writer), clip_(clip), audio_(audio), options_(options) {
  if (options_.fps <= 0) options_.fps = 25;
  // The block count is used as a divisor in Step and the sample rate here, so both must be above
  // zero. Otherwise the block duration is left alone and sound is not scheduled.
  if (options_.audio && audio_ != nullptr && audio_->BlockCount() > 0 &&
      audio_->format.sampleRate > 0 && audio_->format.samplesPerBlock > 0) {
    audioBlockSeconds_ = static_cast<double>(audio_->format.samplesPerBlock) /
                         audio_->format.sampleRate;
  }
}

// Multiplies the block count by the duration instead of adding up steps, so rounding does not
// build up. With 1000 samples per block at 8000 Hz, block 4 is due at 0.5 s. Infinity means no
// sound is ever due.
double CameraFeed::AudioDue() const {
  if (audioBlockSeconds_ <= 0) return std::numeric_limits<double>::infinity();
  return sentAudio_ * audioBlockSeconds_;
}

KezSystemTime CameraFeed::CameraTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t millis =
      duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down, also before the epoch: -1 ms falls in second -1 with 999 ms left, so the
  // millisecond field is never negative.
  const int64_t second = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
  // The local time conversion runs only when the second changes; frames within the same second
  // differ just in milliseconds.
  if (second != cachedSecond_) {
    cachedTime_ = ToSystemTime(system_clock::time_point(seconds(second)));
    cachedSecond_ = second;
  }
  KezSystemTime local = cachedTime_;
  local.millisecond = static_cast<uint16_t>(millis - second * 1000);
  return local;
}

// Seconds on the feed's own timeline, counted from its start. Infinity once done, so a caller
// taking the earliest of several feeds passes over this one.
double CameraFeed::NextDue() const {
  if (Done()) return std::numeric_limits<double>::infinity();
  return std::min(sentVideo_ / options_.fps, AudioDue());
}

// Handles one item, a sound block or a video frame, whichever is due first. It does not wait, so
// the caller paces it with NextDue. False means that opening a file failed; the feed can go on.
bool CameraFeed::Step() {
  if (Done()) return true;
  const double video_due = sentVideo_ / options_.fps;
  // A tie goes to video, so at time 0 the first frame opens the file before the first sound block
  // is sent.
  if (AudioDue() < video_due) {
    // Audio rides in the video's stream; without an open file it is lost,
    // as a camera's would be.
    if (writer_->fileOpen()) {
      writer_->SendAudio(audio_->Block(sentAudio_ % audio_->BlockCount()));
      ++audioBlocks_;
    }
    // Advances even when the block was dropped, so sound stays in step with video.
    ++sentAudio_;
    return true;
  }

  const media::AccessUnit& unit =
      clip_->units[sentVideo_ % clip_->units.size()];
  // Rolls at the first key frame once the file is long enough: 60 s at 25 fps is 1500 frames, so
  // with a key frame every 40 the roll comes at 1520. The small margin keeps rounding in the
  // product from delaying it by a whole key interval.
  const bool roll =
      options_.rollSeconds > 0 && unit.key &&
      (sentVideo_ - fileStart_) + 1e-6 >= options_.rollSeconds * options_.fps;
  // A new file opens at the first frame and then only at key frames, so that
  // a failed open is retried once a second or so, not on every frame.
  const bool open = writer_->fileOpen() ? roll : (sentVideo_ == 0 || unit.key);
  // Derived from the frame number, not from the clock, so late sending does not shift it: frame 50
  // at 25 fps is stamped 2 s after the start.
  auto camera_time =
      options_.start +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(video_due));
  if (open) {
    fileStart_ = sentVideo_;
    if (!writer_->OpenFile(camera_time)) {
      ++openFailures_;
      // The frame is given up but still counted; otherwise the next call would retry the same one
      // and the timeline would stand still.
      ++sentVideo_;
      return false;
    }
    ++files_;
  }
  if (writer_->fileOpen()) {
    std::string_view bytes = clip_->Unit(sentVideo_ % clip_->units.size());
    // The sequence starts at 1 and runs on across files and repeats of the clip.
    int result = writer_->SendVideo(bytes, unit.key,
                                    static_cast<uint32_t>(sentVideo_ + 1),
                                    CameraTime(camera_time));
    // A refused frame is still added to the frame and byte counts below, so those tell what was
    // offered, not what was accepted.
    if (result == -1) ++lowDisk_;
    ++videoFrames_;
    videoBytes_ += bytes.size();
  }
  ++sentVideo_;
  return true;
}

}  // namespace kez::host
