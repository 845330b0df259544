// The picture of a timeline day, drawn with cairo: a title (host and day),
// an hour grid labelled above the rows, one row per camera named on its
// left, one column per minute in the colour of the kind most of its
// recorded seconds are (ties go to the kind that tells of a loss), and a
// legend of the four kinds below.
#ifndef TOOLS_KEZCTL_TIMELINE_PICTURE_H_
#define TOOLS_KEZCTL_TIMELINE_PICTURE_H_

#include <array>
#include <cstdint>
#include <vector>

#include "tools/kezctl/kezctl.h"

namespace kez::ctl {

struct PictureLayout {
  static constexpr int kTitleHeight = 30;
  static constexpr int kAxisHeight = 20;  // hour labels
  static constexpr int kTop = kTitleHeight + kAxisHeight;
  static constexpr int kLeft = 84;  // camera names
  static constexpr int kRowHeight = 18;
  static constexpr int kRowGap = 6;
  static constexpr int kRight = 24;
  static constexpr int kLegendHeight = 34;
  static constexpr int kSecondsPerColumn = 60;
  static constexpr int kColumns = 86400 / kSecondsPerColumn;
  static int Width() { return kLeft + kColumns + kRight; }
  static int RowTop(int row) { return kTop + row * (kRowHeight + kRowGap); }
  static int LegendTop(int rows) { return RowTop(rows) + 4; }
  static int Height(int rows) { return LegendTop(rows) + kLegendHeight; }
};

using Rgb = std::array<uint8_t, 3>;

constexpr Rgb kPage = {255, 255, 255};
constexpr Rgb kGrid = {190, 190, 190};
constexpr Rgb kInk = {30, 30, 30};

// The colour of each kind of time.
Rgb KindColour(TimeKind kind);
// The kind a column of the row shows.
TimeKind ColumnKind(const CameraTimeline& camera, int column);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows of width * 3 bytes
  Rgb At(int x, int y) const {
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
};

// The picture; empty when cairo could not draw it.
Picture RenderTimeline(const TimelineDay& timeline);

}  // namespace kez::ctl

#endif  // TOOLS_KEZCTL_TIMELINE_PICTURE_H_
