/*
 * Fills a host's export table with the linked library's own functions, serialises a one-channel
 * list into a fixed form, and appends log lines without reporting failure.
 */
#include "tools/linked_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace kez::host {

void BindLinkedExports(Library* library) {
  library->Connect = &::KezWriterConnect;
  library->Disconnect = &::KezWriterDisconnect;
  library->OpenDataStream = &::KezWriterOpenDataStream;
  library->SendData = &::KezWriterSendData;
  library->CloseDataStream = &::KezWriterCloseDataStream;
  library->RegCallback = &::KezWriterRegCallback;
  library->GetWriterStatus = &::KezWriterGetWriterStatus;
  library->Reserved = &::KezWriterReserved;
}

int KEZ_STDCALL OneChannelList::GetSerializedSize() { return 48; }

int KEZ_STDCALL OneChannelList::Serialize(void* buffer, int size) {
  // The limit must match GetSerializedSize. A larger buffer is accepted and zeroed to its end,
  // with words in its first 16 bytes only.
  if (size < 48) return 0;
  const int32_t words[4] = {6699, 1, 6699, channel};
  std::memset(buffer, 0, static_cast<size_t>(size));
  std::memcpy(buffer, words, sizeof words);
  return 1;
}

void AppendLine(const std::string& path, const std::string& text) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Joined first so that one write carries both; with two, another process's line could land
  // between them.
  const std::string line = text + "\n";
  if (write(fd, line.data(), line.size()) < 0) {
    // Nothing to do: the reader finds the line missing.
  }
  close(fd);
}

}  // namespace kez::host
