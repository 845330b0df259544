#include "writer_api/writer_status.h"

#include <cstdint>
#include <cstring>

#include "writer_api/kez_local_writer_app.h"

namespace kez {

void QueryWriterStatus(CKezLocalWriterApp& app, int slot, int code, void* out) {
  if (out == nullptr) return;
  if (app.SlotType(slot) != WRITER_TYPE_RECORDING_SERVER) return;
  CKezAviWriter* writer = app.RecordingWriter(slot);
  if (writer == nullptr) return;
  int64_t value = 0;
  switch (code) {
    case WRITER_STATUS_WRITE_RATE:
      value = writer->GetWriteRate();
      break;
    case WRITER_STATUS_BYTES_WRITTEN:
      value = writer->GetBytesWritten();
      break;
    default:
      // WRITER_STATUS_STORAGE (the drive list) is not answered yet.
      return;
  }
  std::memcpy(out, &value, sizeof value);
}

}  // namespace kez
