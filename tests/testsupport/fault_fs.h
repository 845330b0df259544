// kez_faultfs (tools/faultfs) mounted for one test, in the test's own mount
// namespace (testsupport/private_mounts.h):
//
//   FaultFs faults;
//   if (!faults.Mount(KEZ_FAULTFS_PATH, backing, mountpoint, &why)) ...
//   faults.Set("delay 50 500");   // in force for every later operation
//   faults.Set("freeze"); ... faults.Set("thaw");
//
// The destructor thaws, unmounts and ends the daemon.  Uses no library code.
#ifndef TESTS_TESTSUPPORT_FAULT_FS_H_
#define TESTS_TESTSUPPORT_FAULT_FS_H_

#include <sys/types.h>

#include <string>

namespace kez::test {

class FaultFs {
 public:
  FaultFs() = default;
  ~FaultFs();
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // Mounts `backing` (created) on `mountpoint` (created); false with the
  // reason when the daemon does not start or /dev/fuse is missing.
  bool Mount(const std::string& faultfsPath, const std::string& backing,
             const std::string& mountpoint, std::string* why);
  // Writes one mode line to the control file; false when it is refused.
  bool Set(const std::string& line);
  // What the control file reads: the mode line, then the counters.
  std::string Status() const;
  // One counter of Status() ("blocked", "delayed" ...); -1 when unread.
  long Counter(const std::string& name) const;
  // Thaws, unmounts and waits for the daemon; done by the destructor too.
  void Unmount();

  const std::string& mountpoint() const { return mountpoint_; }

 private:
  std::string control() const { return mountpoint_ + "/.faultfs"; }

  std::string mountpoint_;
  pid_t daemon_ = -1;
};

}  // namespace kez::test

#endif  // TESTS_TESTSUPPORT_FAULT_FS_H_
