// The frame rate a finished file states: what SetFrameRate gives replaces
// the format's rate in the stream headers, the main header's time per frame
// and its byte rate, for each stream of its own, in plain and OpenDML files
// and in a file whose disk failed; a file that is never completed keeps the
// format's rate; calls that cannot be used are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "components/avi/avi_editors.h"
#include "components/avi/avi_format.h"
#include "components/avi/avi_reader.h"
#include "components/avi/kez_edit_avi.h"
#include "testlib/fault_platform.h"
#include "testsupport/temp_dir.h"

namespace kez::avitest {
namespace {

using avi::AviFileInfo;

struct V2Deleter {
  void operator()(CKezEditAVI2* e) const { KezEA_Release(e); }
};
struct DSDeleter {
  void operator()(CKezEditAVIDS* e) const { KezEADS_Release(e); }
};
using V2Editor = std::unique_ptr<CKezEditAVI2, V2Deleter>;
using DSEditor = std::unique_ptr<CKezEditAVIDS, DSDeleter>;

// A V2 editor with a file open at the guess of 30 frames a second.
V2Editor OpenV2(const std::string& path, int bufferSize = 262144,
                uint64_t segmentLimit = 0) {
  auto* editor = static_cast<CAviEditorV2*>(KezEA_Create());
  if (segmentLimit != 0) editor->SetSegmentLimit(segmentLimit);
  V2Editor e(editor);
  e->Initialize();
  e->SetBufferSize(bufferSize);
  EXPECT_EQ(e->OpenFile(path.c_str(), 0, 0), 1);
  EXPECT_EQ(e->SetVideoFormat(320, 240, 3, 1, 30, 20, 0, nullptr, 0), 1);
  return e;
}

// A DS editor with a file open, main and sub stream at 30 frames a second.
DSEditor OpenDS(const std::string& path) {
  DSEditor e(KezEADS_Create());
  e->Initialize();
  EXPECT_EQ(e->OpenFile(path.c_str()), 1);
  KezDSVideoFormat main{320, 240, 3, 1, 30}, sub{160, 120, 3, 1, 30};
  EXPECT_EQ(e->SetVideoFormat(&main, sizeof main, nullptr, 0, 0), 1);
  EXPECT_EQ(e->SetSubStreamFormat(&sub), 1);
  return e;
}

int Write(CKezEditAVI2* e, const TestFrame& f) {
  return e->WriteVideoFrame(f.key, f.data.data(),
                            static_cast<int>(f.data.size()), "t", 2);
}

AviFileInfo Read(const std::string& path) {
  AviFileInfo info;
  Status s = avi::ReadAviFile(path, &info);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return info;
}

// What the headers say of the timing.
void ExpectRate(const AviFileInfo& info, int stream, uint32_t scale,
                uint32_t rate) {
  ASSERT_LT(static_cast<size_t>(stream), info.streams.size());
  EXPECT_EQ(info.streams[stream].header.scale, scale) << stream;
  EXPECT_EQ(info.streams[stream].header.rate, rate) << stream;
  if (stream == 0) {
    EXPECT_EQ(info.main.microSecPerFrame,
              static_cast<uint32_t>(1000000.0 * scale / rate + 0.5));
  }
}

class AviFrameRateTest : public ::testing::Test {
 protected:
  test::TempDir temp_;
};

TEST_F(AviFrameRateTest, FinishedFileStatesTheGivenRate) {
  const std::string path = temp_.Sub("v2.avi");
  // A small buffer: the header is on disk long before the close.
  V2Editor e = OpenV2(path, 4096);
  auto frames = SyntheticFrames(50, 800, 800, 25, 1);
  for (const auto& f : frames) ASSERT_EQ(Write(e.get(), f), 1);
  EXPECT_EQ(e->SetFrameRate(1, 10), 1);
  EXPECT_EQ(e->SetFrameRate(2, 25), 1);  // replaces the first
  // Until the file is completed it states the format's rate.
  ExpectRate(Read(path), 0, 1, 30);
  e->CloseFile();

  const AviFileInfo info = Read(path);
  ExpectRate(info, 0, 2, 25);
  EXPECT_EQ(info.main.microSecPerFrame, 80000u);
  EXPECT_EQ(info.streams[0].header.length, 50u);
  EXPECT_EQ(info.main.totalFrames, 50u);
  // 50 frames of 800 bytes in 4 s.
  EXPECT_EQ(info.main.maxBytesPerSec, 10000u);
  EXPECT_EQ(info.frames.size(), 50u);
}

TEST_F(AviFrameRateTest, DsStreamsGetRatesOfTheirOwn) {
  struct Case {
    const char* name;
    bool setMain, setSub;
    uint32_t mainScale, mainRate, subScale, subRate;
  } cases[] = {
      {"both", true, true, 1, 25, 2, 25},
      {"main only", true, false, 1, 25, 1, 30},
      {"sub only", false, true, 1, 30, 2, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_.Sub("ds.avi");
    DSEditor e = OpenDS(path);
    auto frames = SyntheticFrames(20, 500, 500, 10, 2);
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      const int n = static_cast<int>(f.data.size());
      ASSERT_EQ(e->WriteVideoFrame(f.key, f.data.data(), n, "m", 2), 1);
      if (i % 2 == 0) {
        ASSERT_EQ(e->WriteSubStreamFrame(f.key, f.data.data(), n, "s", 2), 1);
      }
    }
    if (c.setMain) {
      EXPECT_EQ(e->SetFrameRate(1, 25), 1);
    }
    if (c.setSub) {
      EXPECT_EQ(e->SetSubStreamFrameRate(2, 25), 1);
    }
    e->CloseFile();
    const AviFileInfo info = Read(path);
    ExpectRate(info, 0, c.mainScale, c.mainRate);
    ExpectRate(info, 1, c.subScale, c.subRate);
    EXPECT_EQ(info.streams[0].header.length, 20u);
    EXPECT_EQ(info.streams[1].header.length, 10u);
  }
}

TEST_F(AviFrameRateTest, OpenDmlFileStatesTheRate) {
  const std::string path = temp_.Sub("odml.avi");
  V2Editor e = OpenV2(path, 4096, 16384);
  auto frames = SyntheticFrames(60, 1000, 1000, 10, 3);
  for (const auto& f : frames) ASSERT_EQ(Write(e.get(), f), 1);
  ASSERT_EQ(e->SetFrameRate(1, 25), 1);
  e->CloseFile();
  const AviFileInfo info = Read(path);
  EXPECT_TRUE(info.odml);
  EXPECT_GT(info.segments.size(), 1u);
  EXPECT_EQ(info.odmlTotalFrames, 60u);
  ExpectRate(info, 0, 1, 25);
}

// Released without CloseFile (as a stream that is torn down), or cut off
// by a crash: the file keeps the format's rate.
TEST_F(AviFrameRateTest, FileThatIsNeverCompletedKeepsTheFormatsRate) {
  const std::string path = temp_.Sub("cut.avi");
  {
    V2Editor e = OpenV2(path);
    for (const auto& f : SyntheticFrames(10, 500, 500, 5, 4)) {
      ASSERT_EQ(Write(e.get(), f), 1);
    }
    ASSERT_EQ(e->SetFrameRate(1, 25), 1);
  }
  const AviFileInfo info = Read(path);
  EXPECT_EQ(info.frames.size(), 10u);
  ExpectRate(info, 0, 1, 30);
}

TEST_F(AviFrameRateTest, RefusesWhatItCannotUse) {
  const std::string path = temp_.Sub("r.avi");
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  V2Editor closed(KezEA_Create());
  V2Editor unformatted(KezEA_Create());
  ASSERT_EQ(unformatted->OpenFile(temp_.Sub("u.avi").c_str(), 0, 0), 1);
  V2Editor open = OpenV2(path);
  DSEditor dsWithoutSub(KezEADS_Create());
  ASSERT_EQ(dsWithoutSub->OpenFile(temp_.Sub("d.avi").c_str()), 1);
  KezDSVideoFormat main{320, 240, 3, 1, 30};
  ASSERT_EQ(dsWithoutSub->SetVideoFormat(&main, sizeof main, nullptr, 0, 0), 1);
  const Case cases[] = {
      {"no file", [&] { return closed->SetFrameRate(1, 25); }},
      {"no format", [&] { return unformatted->SetFrameRate(1, 25); }},
      {"scale 0", [&] { return open->SetFrameRate(0, 25); }},
      {"rate 0", [&] { return open->SetFrameRate(1, 0); }},
      {"negative scale", [&] { return open->SetFrameRate(-1, 25); }},
      {"negative rate", [&] { return open->SetFrameRate(1, -25); }},
      {"DS without sub stream",
       [&] { return dsWithoutSub->SetSubStreamFrameRate(1, 25); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), 0) << c.name;
  // Nothing refused changed the file's rate.
  ASSERT_EQ(Write(open.get(), SyntheticFrames(1, 100, 100, 1, 5)[0]), 1);
  open->CloseFile();
  ExpectRate(Read(path), 0, 1, 30);
  // After the close no file is open any more.
  EXPECT_EQ(open->SetFrameRate(1, 25), 0);
}

// A failed write leaves a cut-off file; the close still writes the rate
// into its header when the disk takes it, and leaves the format's rate
// when it does not.
TEST_F(AviFrameRateTest, FailedFileGetsTheRateWhenItsHeaderCanBeWritten) {
  for (bool diskBackAtClose : {true, false}) {
    SCOPED_TRACE(diskBackAtClose ? "disk back" : "disk still failing");
    test::FaultPlatform fault;
    test::ScopedPlatform use(&fault);
    const std::string path = temp_.Sub("failed.avi");
    V2Editor e = OpenV2(path, 4096);
    auto frames = SyntheticFrames(40, 1000, 1000, 10, 6);
    size_t i = 0;
    for (; i < 10; ++i) ASSERT_EQ(Write(e.get(), frames[i]), 1);
    fault.FailWrites(FileError::kHardIO);
    while (i < frames.size() && Write(e.get(), frames[i]) == 1) ++i;
    ASSERT_LT(i, frames.size());
    EXPECT_EQ(e->SetFrameRate(2, 25), 1);
    if (diskBackAtClose) fault.FailWrites(FileError::kNone);
    e->CloseFile();
    fault.FailWrites(FileError::kNone);
    const AviFileInfo info = Read(path);
    EXPECT_GE(info.frames.size(), 4u);
    EXPECT_EQ(info.streams[0].header.length, info.frames.size());
    if (diskBackAtClose) {
      ExpectRate(info, 0, 2, 25);
    } else {
      ExpectRate(info, 0, 1, 30);
    }
  }
}

}  // namespace
}  // namespace kez::avitest
