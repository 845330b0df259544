// The eight exports.  Each one runs inside Guarded, so that no exception
// reaches the host: a failure inside yields the export's "nothing done"
// result, and so does a call while the module is not serving (its
// application object could not be made, or it is being unloaded).
#include <cstring>
#include <string>

#include "KezLocalWriter.h"
#include "filemgr/mutex_lock.h"
#include "platform/platform.h"
#include "support/writer_event.h"
#include "writer_api/control_commands.h"
#include "writer_api/kez_local_writer_app.h"
#include "writer_api/module_lifetime.h"
#include "writer_api/writer_status.h"

namespace kez {
namespace {

// Texts given to connect are read up to their terminator, but never beyond
// this many characters (a path component or host identifier is shorter).
constexpr size_t kMaxConnectText = 259;

// The gate is made inside the try block and spans the body, so the call stays counted as in
// progress until the body has returned or thrown; an unload waits on that count. A closed gate and
// an exception give the same fallback, so the host cannot tell them apart by the result.
template <typename Body>
int Guarded(int fallback, Body&& body) noexcept {
  try {
    ExportGate gate;
    if (!gate.open()) return fallback;
    return body();
  } catch (...) {
    return fallback;
  }
}

// A null text becomes an empty string, and a text of 300 characters is cut to its first 259.
std::string ConnectText(const char* text) {
  if (text == nullptr) return {};
  return std::string(text, strnlen(text, kMaxConnectText));
}

int Connect(uint32_t driveMask, const char* hostId, const char* hostFolderName,
            int type, int* outSlot) {
  DebugLog("KezWriterConnect in\n");
  // Written before the checks, so that an unknown type or a full table leaves -1 behind as well.
  if (outSlot != nullptr) *outSlot = -1;
  if (type != WRITER_TYPE_BACKUP && type != WRITER_TYPE_RECORDING_SERVER) {
    return -1;
  }
  CKezLocalWriterApp& app = TheApp();
  // Held from the search for a slot until the writer has connected, so two threads cannot be given
  // the same slot.
  MutexLock lock(app.registryLock.get());
  int slot = -1;
  for (int s = CKezLocalWriterApp::kFirstSlot;
       s <= CKezLocalWriterApp::kLastSlot; ++s) {
    // The lowest free slot wins: with 1 and 3 in use the next connect gets 2, and with 1 to 255
    // all in use it gets -1.
    if (app.inUse[s] == 0) {
      slot = s;
      break;
    }
  }
  if (slot < 0) return -1;
  try {
    if (type == WRITER_TYPE_BACKUP) {
      app.backupWriters[slot] = std::make_unique<CKezBackupWriter>();
    } else {
      app.recordingWriters[slot] = std::make_unique<CKezAviWriter>();
    }
    app.inUse[slot] = 1;
    if (outSlot != nullptr) *outSlot = slot;
    if (type == WRITER_TYPE_BACKUP) {
      app.backupWriters[slot]->Connect(ConnectText(hostId),
                                       ConnectText(hostFolderName), driveMask);
    } else {
      app.recordingWriters[slot]->Connect(ConnectText(hostFolderName));
    }
  } catch (...) {
    // A writer that cannot be made or connected leaves the slot free.
    app.backupWriters[slot].reset();
    app.recordingWriters[slot].reset();
    app.inUse[slot] = 0;
    if (outSlot != nullptr) *outSlot = -1;
    return -1;
  }
  // Set only after a successful connect. A failed one leaves the type of the slot's previous
  // connection, and the other exports then find a null writer.
  app.slotType[slot] = type;
  return slot;
}

int Disconnect(int slot) {
  if (!CKezLocalWriterApp::IsTableSlot(slot)) return 1;
  CKezLocalWriterApp& app = TheApp();
  MutexLock lock(app.registryLock.get());
  if (app.slotType[slot] == WRITER_TYPE_BACKUP && app.backupWriters[slot]) {
    // The writer disconnects before it is destroyed, unlike in ExitInstance, which skips that
    // step. The slot is marked free last. A second disconnect finds no writer and changes nothing.
    app.backupWriters[slot]->Disconnect();
    app.backupWriters[slot].reset();
    app.inUse[slot] = 0;
  } else if (app.slotType[slot] == WRITER_TYPE_RECORDING_SERVER &&
             app.recordingWriters[slot]) {
    app.recordingWriters[slot]->Disconnect();
    app.recordingWriters[slot].reset();
    app.inUse[slot] = 0;
  }
  return 1;
}

int OpenDataStream(int slot, const StreamDescriptor* descriptor,
                   int* outStream) {
  if (slot < 0) return 0;
  // The caller's value is read as the starting result, so it must be initialised. For a slot
  // without a writer, a 7 in *outStream comes back as 7, and a null pointer gives 0.
  int result = outStream != nullptr ? *outStream : 0;
  CKezLocalWriterApp& app = TheApp();
  switch (app.SlotType(slot)) {
    case WRITER_TYPE_BACKUP:
      if (CKezBackupWriter* writer = app.BackupWriter(slot)) {
        result = descriptor != nullptr ? writer->Open(slot, *descriptor) : -1;
        if (outStream != nullptr) *outStream = result;
      }
      break;
    case WRITER_TYPE_RECORDING_SERVER:
      if (CKezAviWriter* writer = app.RecordingWriter(slot)) {
        // The shared threshold is fetched at each open of a recording stream, so a changed recycle
        // setting reaches this writer with its next stream.
        writer->FileManager().SetMinFreeSpace(
            app.recycleManager.GetThresholdMB());
        result = descriptor != nullptr ? writer->Open(slot, *descriptor) : -1;
        if (outStream != nullptr) *outStream = result;
      }
      break;
  }
  return result;
}

KEZ_FRAME_PATH int SendData(int slot, int stream, const FrameHeader* header,
                            const char* data) {
  if (slot < 0 || stream < 0) return 0;
  CKezLocalWriterApp& app = TheApp();
  switch (app.SlotType(slot)) {
    case WRITER_TYPE_BACKUP:
      if (CKezBackupWriter* writer = app.BackupWriter(slot)) {
        // A backup slot answers 1 in any case: a frame without a header is dropped, and the result
        // of Send is not passed on.
        if (header != nullptr) writer->Send(slot, stream, *header, data);
      }
      return 1;
    case WRITER_TYPE_RECORDING_SERVER:
      if (CKezAviWriter* writer = app.RecordingWriter(slot)) {
        // Here the host does get the result of Send, and 0 for a missing header; a recording slot
        // whose writer is gone answers 1.
        return header != nullptr ? writer->Send(slot, stream, *header, data)
                                 : 0;
      }
      return 1;
  }
  return 1;
}

int CloseDataStream(int slot, int stream) {
  if (slot < 0) return 0;
  CKezLocalWriterApp& app = TheApp();
  const int type = app.SlotType(slot);
  // The type is tested before the stream number, so stream -1 gives 1 on a slot that was never
  // connected but 0 on one with a known type.
  if (type != WRITER_TYPE_BACKUP && type != WRITER_TYPE_RECORDING_SERVER) {
    return 1;
  }
  if (stream < 0) return 0;
  if (type == WRITER_TYPE_BACKUP) {
    if (CKezBackupWriter* writer = app.BackupWriter(slot)) {
      writer->Close(slot, stream);
    }
  } else if (CKezAviWriter* writer = app.RecordingWriter(slot)) {
    writer->Close(slot, stream);
  }
  return 1;
}

int RegCallback(int slot, WriterCallback* callback) {
  CKezLocalWriterApp& app = TheApp();
  bool handed = false;
  switch (app.SlotType(slot)) {
    case WRITER_TYPE_BACKUP:
      if (CKezBackupWriter* writer = app.BackupWriter(slot)) {
        writer->RegisterCallback(callback);
        handed = true;
      }
      break;
    case WRITER_TYPE_RECORDING_SERVER:
      if (CKezAviWriter* writer = app.RecordingWriter(slot)) {
        writer->RegisterCallback(callback);
        handed = true;
      }
      break;
  }
  // The event goes out only after a writer has taken the callback. A null callback is still handed
  // to the writer, but there is nothing to notify.
  if (handed && callback != nullptr) {
    OnEvent(callback, slot, WRITER_EVENT_CALLBACK_REGISTERED, 0);
  }
  return 1;
}

int GetWriterStatus(int slot, int code, void* out) {
  CKezLocalWriterApp& app = TheApp();
  // Keeps a disconnect on another thread from destroying the writer while its status is being
  // read.
  MutexLock lock(app.registryLock.get());
  QueryWriterStatus(app, slot, code, out);
  return 1;
}

}  // namespace
}  // namespace kez

using kez::Guarded;

extern "C" {

// The three unnamed int parameters belong to the signature the host calls and have no effect.
KEZ_API int KEZ_STDCALL KezWriterConnect(int, uint32_t driveMask, int,
                                         const char* hostId,
                                         const char* hostFolderName, int,
                                         int type, int* outSlot) {
  return Guarded(-1, [&] {
    return kez::Connect(driveMask, hostId, hostFolderName, type, outSlot);
  });
}

KEZ_API int KEZ_STDCALL KezWriterDisconnect(int slot) {
  return Guarded(1, [&] { return kez::Disconnect(slot); });
}

KEZ_API int KEZ_STDCALL KezWriterOpenDataStream(
    int slot, const StreamDescriptor* descriptor, int* outStream) {
  // The fallback of -1 differs from the 0 that a negative slot gets, and with a closed gate
  // *outStream is not written.
  return Guarded(
      -1, [&] { return kez::OpenDataStream(slot, descriptor, outStream); });
}

KEZ_API KEZ_FRAME_PATH int KEZ_STDCALL KezWriterSendData(
    int slot, int stream, const FrameHeader* header, const char* data) {
  return Guarded(0, [&] { return kez::SendData(slot, stream, header, data); });
}

KEZ_API int KEZ_STDCALL KezWriterCloseDataStream(int slot, int stream) {
  return Guarded(1, [&] { return kez::CloseDataStream(slot, stream); });
}

KEZ_API int KEZ_STDCALL KezWriterRegCallback(int slot,
                                             WriterCallback* callback) {
  return Guarded(1, [&] { return kez::RegCallback(slot, callback); });
}

KEZ_API int KEZ_STDCALL KezWriterGetWriterStatus(int slot, int code,
                                                 void* out) {
  // The fallback equals the normal result, so the return value does not show whether the query
  // ran.
  return Guarded(1, [&] { return kez::GetWriterStatus(slot, code, out); });
}

KEZ_API int KEZ_STDCALL KezWriterReserved(int slot, int command, void* data) {
  // TheApp is called inside the guard because it throws when there is no application object. The
  // guarded result is dropped, and the host gets 0 whatever happened.
  Guarded(0, [&] {
    kez::RunControlCommand(kez::TheApp(), slot, command, data);
    return 0;
  });
  return 0;
}

}  // extern "C"
