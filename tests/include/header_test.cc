#include <gtest/gtest.h>

#include <cstring>

#include "KezLocalWriter.h"

extern "C" int KezHeaderCallFromC(void);
extern "C" size_t KezHeaderSizeFromC(int which);

namespace {

// C and C++ must agree on every record, pointer widths included.
TEST(PublicHeader, CAndCppAgreeOnLayout) {
  EXPECT_EQ(KezHeaderSizeFromC(0), sizeof(StreamDescriptor));
  EXPECT_EQ(KezHeaderSizeFromC(1), sizeof(_NVR_HOST_INFO));
  EXPECT_EQ(KezHeaderSizeFromC(2), sizeof(_NVR_EVENT_INFO));
  EXPECT_EQ(KezHeaderSizeFromC(3), sizeof(void*));
  EXPECT_EQ(KezHeaderCallFromC(), 0);
}

struct Recorder : WriterCallback {
  int last_code = 0;
  int KEZ_STDCALL OnEvent(int, int code, intptr_t) override {
    last_code = code;
    return 0;
  }
};

// A C++ host's object is called through the C table layout: the first word
// points to a table whose first entry is OnEvent.
TEST(PublicHeader, CppCallbackIsCallableThroughCTable) {
  Recorder recorder;
  using OnEventFn = int(KEZ_STDCALL*)(void*, int, int, intptr_t);
  void* object = &recorder;
  OnEventFn* table = nullptr;
  std::memcpy(&table, object, sizeof table);
  table[0](object, 1, WRITER_EVENT_ERROR, 0);
  EXPECT_EQ(recorder.last_code, WRITER_EVENT_ERROR);
}

}  // namespace
