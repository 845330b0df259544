// Any bytes as "neverRCY.dat" (a damaged disk, a crash inside an append, a
// copy from another machine): loading must not fail, an append must keep
// every entry that loaded before and add its own, and a removal must take
// away only its own.  The rest of the input is also parsed as a serialised
// channel list on its own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "recycle/never_recycle_entry.h"
#include "recycle/nvr_recycle_mgr.h"

namespace {

kez::CNVRRecycleMgr& Manager() {
  kez::fuzz::Folder();  // the settings first
  static auto* manager = new kez::CNVRRecycleMgr();
  return *manager;
}

bool Holds(const std::vector<kez::NeverRecycleEntry>& list,
           const kez::NeverRecycleEntry& entry) {
  for (const auto& listed : list) {
    if (kez::SameNeverRecycleChannel(listed, entry)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Input in(data, size);
  kez::NeverRecycleEntry added;
  added.name = in.Text(40);
  const int32_t channel = static_cast<int32_t>(in.Byte());
  added.channels.indexes = {channel};
  const bool remove = in.Bool();
  const std::string file = in.Rest();

  kez::ChannelList parsed;
  kez::ParseChannelList(reinterpret_cast<const uint8_t*>(file.data()),
                        file.size(), &parsed);

  kez::fuzz::WriteFile(kez::fuzz::Sub("exe/neverRCY.dat"),
                       reinterpret_cast<const uint8_t*>(file.data()),
                       file.size());
  kez::CNVRRecycleMgr& mgr = Manager();
  mgr.LoadNeverRecycleList();
  const std::vector<kez::NeverRecycleEntry> before = mgr.GetNeverRecycleList();

  mgr.AddNeverRecycle(added);
  mgr.LoadNeverRecycleList();
  const std::vector<kez::NeverRecycleEntry> afterAdd =
      mgr.GetNeverRecycleList();
  if (!added.name.empty() &&
      kez::StoredNeverRecycleName(added.name).size() > 0 &&
      !Holds(afterAdd, added)) {
    kez::fuzz::Fail("an appended entry does not load");
  }
  for (const auto& entry : before) {
    if (!entry.channels.indexes.empty() && !Holds(afterAdd, entry)) {
      kez::fuzz::Fail("an append lost an entry");
    }
  }

  if (remove) {
    mgr.RemoveNeverRecycle(added);
    mgr.LoadNeverRecycleList();
    const std::vector<kez::NeverRecycleEntry> afterRemove =
        mgr.GetNeverRecycleList();
    if (Holds(afterRemove, added)) kez::fuzz::Fail("a removed entry loads");
    for (const auto& entry : afterAdd) {
      if (!entry.channels.indexes.empty() &&
          !kez::SameNeverRecycleChannel(entry, added) &&
          !Holds(afterRemove, entry)) {
        kez::fuzz::Fail("a removal took another entry");
      }
    }
  }
  return 0;
}
