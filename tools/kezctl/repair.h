// Repair of recordings left open by a recorder that ended without closing
// them (a crash, a kill, a power cut): the AVI files the editors write
// (components/avi/avi_format.h) and the WAV files of the audio writer.
//
// Only what a normal close would have written is changed: the header's
// sizes and counts, the indexes, and the file's tail after its last complete
// chunk (a frame cut short is dropped, an index cut short is rebuilt).  Frame
// data is never rewritten.  A file whose layout is not understood is left
// exactly as it is.
//
// Thread safety: none needed; each call works on its own file.  REQUIRES:
// no process is writing the file (the caller checks the files-in-use mark).
#ifndef TOOLS_KEZCTL_REPAIR_H_
#define TOOLS_KEZCTL_REPAIR_H_

#include <string>

namespace kez::ctl {

enum class RepairOutcome {
  kRepaired,       // fixed (or, dry run, would be)
  kComplete,       // already complete: nothing to do
  kNotUnderstood,  // not a file of ours, or too little of it to repair
  kFailed,         // reading or writing it failed
};

struct RepairReport {
  RepairOutcome outcome = RepairOutcome::kFailed;
  std::string detail;  // what was (or would be) done, or why not
};

// Repairs the AVI or WAV file at `path` (a path the platform layer maps),
// telling the kind by its RIFF form type.  With `dryRun` the file is only
// read.
RepairReport RepairRecording(const std::string& path, bool dryRun);

}  // namespace kez::ctl

#endif  // TOOLS_KEZCTL_REPAIR_H_
