// The picture of a timeline day: one row per camera, one column per minute
// of the day, a minute with recordings in the colour of its most frequent
// mark, a minute without any left blank; hours labelled above the rows and
// camera numbers left of them.
#ifndef TOOLS_KEZCTL_TIMELINE_PICTURE_H_
#define TOOLS_KEZCTL_TIMELINE_PICTURE_H_

#include <array>
#include <cstdint>
#include <vector>

#include "tools/kezctl/kezctl.h"

namespace kez::ctl {

struct PictureLayout {
  static constexpr int kLeft = 40;      // camera labels
  static constexpr int kTop = 16;       // hour labels
  static constexpr int kRowHeight = 20;
  static constexpr int kRowGap = 4;
  static constexpr int kRight = 8;
  static constexpr int kSecondsPerColumn = 60;
  static constexpr int kColumns = 86400 / kSecondsPerColumn;
  static int Width() { return kLeft + kColumns + kRight; }
  static int Height(int rows) { return kTop + rows * (kRowHeight + kRowGap); }
  static int RowTop(int row) { return kTop + row * (kRowHeight + kRowGap); }
};

using Rgb = std::array<uint8_t, 3>;

constexpr Rgb kBlank = {255, 255, 255};
constexpr Rgb kGrid = {215, 215, 215};
constexpr Rgb kInk = {40, 40, 40};

// The colour of a recorded second's mark.
Rgb MarkColour(int32_t mark);

// The picture as rows of RGB pixels (Width() * 3 bytes each).
std::vector<std::vector<uint8_t>> RenderTimeline(const TimelineDay& timeline);

}  // namespace kez::ctl

#endif  // TOOLS_KEZCTL_TIMELINE_PICTURE_H_
