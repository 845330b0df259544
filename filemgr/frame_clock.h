// FrameClock: what a camera's time stamps say about the frames of one video
// stream of a file, and MeasureFrameRate, the average frame rate a finished
// AVI states instead of the open's guess.
//
// The rate is the number of written frames over the camera time they cover:
// from the first frame's stamp to the last one's plus one frame interval,
// so that a player shows the file lasting as long as the camera recorded
// it.  With n frames spanning d ms from first to last stamp that is
// (n - 1) * 1000 / d frames per second; the file's duration, n frames at
// that rate, is d plus d / (n - 1).
//
// The stamps are trusted only when every one of them is a valid calendar
// time and each is later than the one before by at most kMaxFrameStepMs.
// Steps are real time: each stamp comes with the Unix time its local reading
// stands for, so a daylight-saving change within the file is no step.  A
// stamp that goes backwards, repeats the previous one, or jumps further
// ahead (a camera clock set meanwhile, a stamp of another day) makes the
// whole file keep its guess: one bad step says nothing about how far off the
// others are, and a wrong rate is worse than the usual one.
//
// Thread safety: none; a clock belongs to one stream and is used by the
// thread that writes its frames.
#ifndef FILEMGR_FRAME_CLOCK_H_
#define FILEMGR_FRAME_CLOCK_H_

#include <cstdint>

#include "KezLocalWriter.h"

namespace kez {

// The longest step between two consecutive frames that still counts as
// the camera's normal pace (a camera at 0.1 frames per second, or a gap of
// a few key-frame intervals after frames were dropped, stays below it).
constexpr int64_t kMaxFrameStepMs = 10000;
// An average above this is no camera's: the stamps cannot be right.
constexpr int64_t kMaxMeasuredFps = 240;

// Why a clock has no rate to give (kMeasured: it has one).
enum class FrameClockVerdict {
  kMeasured,
  kTooFewFrames,  // fewer than two frames: nothing to measure, not a fault
  kMissingTime,   // a stamp with a zero date or a field out of range
  kBackwards,     // a stamp earlier than the one before
  kRepeated,      // a stamp equal to the one before
  kJump,          // a step above kMaxFrameStepMs
  kTooFast,       // an average above kMaxMeasuredFps
};

// The words a log line uses for a verdict ("goes backwards").
const char* FrameClockVerdictText(FrameClockVerdict verdict);

// A frame rate of rate / scale frames per second, both in 1..INT32_MAX.
struct FrameRate {
  int32_t scale = 0;
  int32_t rate = 0;
};

class FrameClock {
 public:
  FrameClock() = default;

  // Forgets every frame (a new file).
  void Reset();
  // One frame written to the stream, with its camera time and the Unix
  // time (whole seconds) that time stands for.
  void Add(const KezSystemTime& time, int64_t unixSeconds);

  uint32_t frames() const { return frames_; }
  // Milliseconds from the first frame's stamp to the newest one's; 0 while
  // the stamps are not trusted.
  int64_t span_ms() const { return verdict_ == kFine ? lastMs_ : 0; }

  // kMeasured with *rate set, reduced to lowest terms (and, should the
  // terms not fit 31 bits, to the nearest ratio that does); otherwise the
  // reason and *rate unchanged.
  FrameClockVerdict Measure(FrameRate* rate) const;

 private:
  static constexpr FrameClockVerdict kFine = FrameClockVerdict::kMeasured;

  uint32_t frames_ = 0;
  int64_t firstUnix_ = 0;
  uint16_t firstMillisecond_ = 0;
  int64_t lastMs_ = 0;  // the newest stamp, counted from the first
  // The first fault seen; it stays, whatever follows.
  FrameClockVerdict verdict_ = kFine;
};

}  // namespace kez

#endif  // FILEMGR_FRAME_CLOCK_H_
