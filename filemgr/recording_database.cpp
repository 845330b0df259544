/*
 * Forwards the three database calls straight to the component's C functions through one
 * process-wide object, which holds no state of its own and is built on first use.
 */
#include "filemgr/recording_database.h"

#include "platform/platform.h"

namespace kez {
namespace {

class ComponentDatabase final : public RecordingDatabase {
 public:
  void SetPath(const KezDbPathList& list) override {
    KeziSCSIDBMgrSetPath(0, list);
  }
  void AddHostInfo(const _NVR_HOST_INFO& host, char drive) override {
    KeziSCSIAddHostInfo(0, host, drive);
  }
  void AddFile(const _NVR_HOST_INFO& host,
               const _NVR_EVENT_INFO& file) override {
    KeziSCSIAddFile(0, host, file);
  }
};

}  // namespace

RecordingDatabase* DefaultRecordingDatabase() {
  // Not destroyed at exit; released by the library's unload.
  static ComponentDatabase* database = [] {
    // The handler reads the static pointer when it runs, not when it is registered.
    AtModuleRelease([] { delete database; });
    return new ComponentDatabase;
  }();
  return database;
}

}  // namespace kez
