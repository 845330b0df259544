// Recycling by the recording tree itself (date_list.cpp): the date folders
// of a storage group, and the steps of the local-backup way of RemoveFiles
// that are small enough to be exercised on their own.
//
// Tree (filemgr/directory_layout.h): below a storage path, channel folders
// (a full path whose last six characters contain "cam" or "aud", compared
// case-sensitively) hold date folders named YYYYMMDD, which hold the
// recordings (".avi", ".wav").  Every other folder is searched further.
//
// A scanned recording's time is the start time in its name (the local
// reading taken as it is).  A name without one ("clip.avi", a date that
// does not exist) gets the local reading of the file's last-write time, so
// that such files are ordered, and measured against the first hour, by when
// they were recorded.
//
// Thread safety: the functions run on the recycle worker (or a test thread)
// and use only the manager's thread-safe members.
#ifndef RECYCLE_DATE_LIST_H_
#define RECYCLE_DATE_LIST_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recycle/nvr_recycle_mgr.h"

namespace kez {

// Whether the channel folder's date folders must be left alone.
using ChannelProtection = std::function<bool(const std::string& channelFolder)>;

// CNVRRecycleMgr::FindDateList with the protection test given:
// appends a DateInfo for every date folder with recordings found below
// `path`, deletes (DeleteDirectory) each date folder of an unprotected
// channel that holds no recording, and leaves out protected channels
// entirely.  A sub-folder of a channel folder that holds no recording but
// folders of its own is no date folder (the tree never puts folders there):
// it is searched further instead of deleted, so that a host or host-type
// folder whose name happens to end in "cam.."/"aud.." never loses the
// recordings below it.  Returns early, with what it found, once the manager
// is stopping.
void FindDateListWith(CNVRRecycleMgr* mgr, const std::string& path,
                      const ChannelProtection& isProtected,
                      std::vector<DateInfo>* dates);

// The date number of a date folder's name: its leading decimal digits (0
// when it starts with none; saturates instead of overflowing).
int64_t DateOfFolderName(const std::string& name);

// What the deletions of the local-backup way have done so far.
struct RecycleTally {
  int32_t deleted = 0;  // files deleted one by one
  int64_t bytes = 0;    // their sizes
};

// One day's database list in the local-backup way (rows of
// GetFileListFromDB3, oldest first; sizeUnits in kilobytes, time in
// seconds).  Rows whose file is missing are skipped.  Every row within the
// first hour of the first existing file is deleted; a later one only while
// the tally is below recycleSizeMB megabytes.  Each deleted file (inside the
// group only, see DeleteRecording) is announced unless the row comes from
// the backup database, and counted in `tally`.  True when the size limit
// ended the list (the pass then stops at the next date).
bool DeleteDayFromDatabaseList(CNVRRecycleMgr* mgr,
                               const std::vector<RecycleFileInfo>& files,
                               const StorageGroup& group, int64_t recycleSizeMB,
                               RecycleTally* tally);

}  // namespace kez

#endif  // RECYCLE_DATE_LIST_H_
