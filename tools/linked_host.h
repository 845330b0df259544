// What a host that links the library's core (instead of loading the file)
// needs besides recording_host.h: the exports bound to the linked ones, a
// never-recycle channel list, and appending a line to a log that a killed
// host leaves whole.  The crash campaign's aimed kills and the soak use it.
#ifndef TOOLS_LINKED_HOST_H_
#define TOOLS_LINKED_HOST_H_

#include <cstdint>
#include <string>

#include "KezLocalWriter.h"
#include "tools/recording_host.h"

namespace kez::host {

// Points `library`'s exports at the core this program links.
void BindLinkedExports(Library* library);

// A channel list of one channel, for the host information's never-recycle
// entry.
struct OneChannelList final : KezChannelList {
  int32_t channel = 0;
  int KEZ_STDCALL GetSerializedSize() override;
  int KEZ_STDCALL Serialize(void* buffer, int size) override;
};

// Appends `text` and a line end to the file at `path` in one write (O_APPEND),
// so that lines of threads and processes never mix.
void AppendLine(const std::string& path, const std::string& text);

}  // namespace kez::host

#endif  // TOOLS_LINKED_HOST_H_
