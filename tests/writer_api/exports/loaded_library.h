// A fresh copy of libKezLocalWriter.so for one test, loaded as a host loads
// it: the file is copied into a temporary folder (so that "KezNetWriter.ini"
// lands there), the environment points the library at temporary drives,
// executable folder, lock folder and debug file, and the copy is dlopen'ed.
// Each copy has its own registry and settings; dlclose at the end unloads it.
//
//   TempDir temp;
//   LoadedLibrary lib(temp);
//   int slot = lib.Connect(WRITER_TYPE_RECORDING_SERVER);
//   EXPECT_TRUE(lib.Logged("KezWriterConnect in\n"));
#ifndef TESTS_WRITER_API_EXPORTS_LOADED_LIBRARY_H_
#define TESTS_WRITER_API_EXPORTS_LOADED_LIBRARY_H_

#include <string>

#include "KezLocalWriter.h"
#include "testsupport/temp_dir.h"

namespace kez::test {

class LoadedLibrary {
 public:
  explicit LoadedLibrary(const TempDir& temp);
  // `driveOptions` follow drive d's folder in KEZ_DRIVES, for example
  // ",capacity_mb=100000" for a simulated volume.
  LoadedLibrary(const TempDir& temp, const std::string& driveOptions);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Folder of the library copy ("KezNetWriter.ini" beside it).
  const std::string& folder() const { return folder_; }
  std::string IniPath() const { return folder_ + "/KezNetWriter.ini"; }
  // Everything the library wrote to its debug output so far.
  std::string DebugText() const;
  bool Logged(const std::string& line) const;

  // Connect with the usual arguments; the result.
  int Connect(int type, int* outSlot = nullptr);

  decltype(&KezWriterConnect) connect = nullptr;
  decltype(&KezWriterDisconnect) disconnect = nullptr;
  decltype(&KezWriterOpenDataStream) open = nullptr;
  decltype(&KezWriterSendData) send = nullptr;
  decltype(&KezWriterCloseDataStream) close = nullptr;
  decltype(&KezWriterRegCallback) regCallback = nullptr;
  decltype(&KezWriterGetWriterStatus) status = nullptr;
  decltype(&KezWriterReserved) reserved = nullptr;

 private:
  std::string folder_;
  std::string debugFile_;
  void* handle_ = nullptr;
};

// Threads of this process.
int ThreadCount();

}  // namespace kez::test

#endif  // TESTS_WRITER_API_EXPORTS_LOADED_LIBRARY_H_
