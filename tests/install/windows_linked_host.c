/* A Windows host that links KezLocalWriter.dll through its import library
 * (the stdcall names KezWriterConnect@32 and so on) instead of loading it:
 * connects a recording-server writer and disconnects it. */
#include <KezLocalWriter.h>
#include <stdio.h>

int main(void) {
  int slot = -1;
  if (KezWriterConnect(0, 0, 0, "linked", "linked", 0,
                       WRITER_TYPE_RECORDING_SERVER, &slot) < 1 ||
      slot < 1) {
    fprintf(stderr, "KezWriterConnect gave no slot\n");
    return 1;
  }
  if (KezWriterDisconnect(slot) != 1) {
    fprintf(stderr, "KezWriterDisconnect did not return 1\n");
    return 1;
  }
  printf("connected and disconnected slot %d\n", slot);
  return 0;
}
