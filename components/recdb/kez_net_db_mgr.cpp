// Provisional: records the calls only; the database part follows.
#include "components/recdb/kez_net_db_mgr.h"

#include <cstring>
#include <mutex>

namespace kez {
namespace {

std::mutex& CallsMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<RecordedDbCall>& Calls() {
  static auto* calls = new std::vector<RecordedDbCall>;
  return *calls;
}

RecordedDbCall NewCall(RecordedDbCall::Kind kind) {
  RecordedDbCall call;
  std::memset(&call.host, 0, sizeof call.host);
  std::memset(&call.file, 0, sizeof call.file);
  call.kind = kind;
  call.drive = 0;
  return call;
}

void Record(RecordedDbCall call) {
  std::lock_guard<std::mutex> lock(CallsMutex());
  Calls().push_back(std::move(call));
}

}  // namespace

int KEZ_STDCALL KeziSCSIDBMgrSetPath(int, KezDbPathList list) {
  RecordedDbCall call = NewCall(RecordedDbCall::kSetPath);
  for (int i = 0; list.paths != nullptr && i < list.count; ++i) {
    call.paths.emplace_back(list.paths[i], strnlen(list.paths[i], 260));
  }
  Record(std::move(call));
  return 1;
}

int KEZ_STDCALL KeziSCSIAddHostInfo(int, _NVR_HOST_INFO host, char drive) {
  RecordedDbCall call = NewCall(RecordedDbCall::kAddHostInfo);
  call.host = host;
  call.drive = drive;
  Record(std::move(call));
  return 1;
}

int KEZ_STDCALL KeziSCSIAddFile(int, _NVR_HOST_INFO host,
                                _NVR_EVENT_INFO file) {
  RecordedDbCall call = NewCall(RecordedDbCall::kAddFile);
  call.host = host;
  call.file = file;
  if (file.path != nullptr) call.filePath = file.path;
  Record(std::move(call));
  return 1;
}

std::vector<RecordedDbCall> RecordedDbCalls() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  return Calls();
}

void ClearRecordedDbCalls() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  Calls().clear();
}

}  // namespace kez
