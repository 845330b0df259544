/* The public header must compile as C; its layout pins run here too. */
#include "KezLocalWriter.h"

/* Builds a callback object by hand in plain C and calls it through its table, and reports record
   sizes for comparison with C++. */
static int KEZ_STDCALL CountEvents(WriterCallback* self, int context, int code,
                                   intptr_t data) {
  (void)self;
  (void)context;
  (void)code;
  (void)data;
  return 0;
}

static const WriterCallbackVtbl kTable = {CountEvents};

int KezHeaderCallFromC(void) {
  WriterCallback callback = {&kTable};
  /* C passes no implicit object, so the callback goes in again as the first argument. */
  return callback.lpVtbl->OnEvent(&callback, 1, WRITER_EVENT_STOPPED, 2);
}

size_t KezHeaderSizeFromC(int which) {
  switch (which) {
    case 0: return sizeof(StreamDescriptor);
    case 1: return sizeof(_NVR_HOST_INFO);
    case 2: return sizeof(_NVR_EVENT_INFO);
    /* Every other index, 3 included, gives the callback object's size. */
    default: return sizeof(WriterCallback);
  }
}
