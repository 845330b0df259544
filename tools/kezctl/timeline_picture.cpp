/*
 * Turns a loaded timeline day into rows of RGB bytes in memory, with no image library involved.
 * RenderTimeline paints a white Canvas in layers: grid lines and hour labels first, then each
 * camera's number and its coloured minutes. Later pixels replace earlier ones, so that order
 * decides what stays visible. All sizes and positions come from PictureLayout, and the finished
 * rows are moved out of the canvas at the end.
 */
#include "tools/kezctl/timeline_picture.h"

#include <map>
#include <string>

#include "filemgr/recording_format.h"

namespace kez::ctl {
namespace {

// 3x5 glyphs of the labels, one row of three bits per line.
const std::map<char, std::array<uint8_t, 5>>& Glyphs() {
  static const std::map<char, std::array<uint8_t, 5>> glyphs = {
      {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}},
      {'3', {7, 1, 7, 1, 7}}, {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}},
      {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}}, {'8', {7, 5, 7, 5, 7}},
      {'9', {7, 5, 7, 1, 7}}, {'c', {0, 7, 4, 4, 7}}, {'a', {0, 7, 1, 7, 7}},
      {'m', {0, 7, 7, 5, 5}},
  };
  return glyphs;
}

class Canvas {
 public:
  Canvas(int width, int height)
      : width_(width), rows_(height, std::vector<uint8_t>(width * 3, 255)) {}
  // Pixels outside the picture are dropped, so callers may draw over an edge without checking.
  void Put(int x, int y, const Rgb& colour) {
    if (x < 0 || y < 0 || x >= width_ || y >= static_cast<int>(rows_.size())) return;
    std::copy(colour.begin(), colour.end(), rows_[y].begin() + x * 3);
  }
  // Text at twice the glyph size.
  void Text(int x, int y, const std::string& text) {
    for (char c : text) {
      auto glyph = Glyphs().find(c);
      if (glyph != Glyphs().end()) {
        for (int gy = 0; gy < 5; ++gy) {
          for (int gx = 0; gx < 3; ++gx) {
            // The highest of the three bits is the left column, so gx 0 tests bit 2. Each set bit
            // becomes a 2x2 block: d from 0 to 3 gives the offsets (0,0), (1,0), (0,1) and (1,1).
            if ((glyph->second[gy] >> (2 - gx) & 1) == 0) continue;
            for (int d = 0; d < 4; ++d) Put(x + gx * 2 + d % 2, y + gy * 2 + d / 2, kInk);
          }
        }
      }
      // A glyph is 6 pixels wide, which leaves 2 between characters. A character without a glyph
      // still advances, leaving a blank.
      x += 8;
    }
  }
  std::vector<std::vector<uint8_t>> Take() { return std::move(rows_); }

 private:
  int width_;
  std::vector<std::vector<uint8_t>> rows_;
};

}  // namespace

// The whole value is compared, not single flags, so a mark with both the DVR and the server flag
// gets the last colour.
Rgb MarkColour(int32_t mark) {
  if (mark == (kTimelineMarkRecorded | kTimelineMarkDvr)) return {46, 160, 67};
  if (mark == (kTimelineMarkRecorded | kTimelineMarkServer)) return {40, 100, 200};
  if (mark == kTimelineMarkRecorded) return {120, 120, 120};
  return {230, 140, 30};  // a mark the writer does not make
}

std::vector<std::vector<uint8_t>> RenderTimeline(const TimelineDay& timeline) {
  using L = PictureLayout;
  const int rows = static_cast<int>(timeline.cameras.size());
  Canvas canvas(L::Width(), L::Height(rows));
  for (int hour = 0; hour <= 24; ++hour) {
    // An hour is 60 columns wide. Hour 24 falls at x = 40 + 1440 = 1480, just past the last
    // minute's column and still inside the 1488 pixel width, so it closes the day on the right.
    const int x = L::kLeft + hour * 3600 / L::kSecondsPerColumn;
    for (int y = L::kTop - 3; y < L::Height(rows); ++y) canvas.Put(x, y, kGrid);
    if (hour % 2 == 0 && hour < 24) canvas.Text(x + 2, 1, std::to_string(hour));
  }
  for (int row = 0; row < rows; ++row) {
    const CameraTimeline& camera = timeline.cameras[row];
    const int top = L::RowTop(row);
    canvas.Text(2, top + 5, std::to_string(camera.camera));
    for (int column = 0; column < L::kColumns; ++column) {
      std::map<int32_t, int> counts;
      for (int s = column * L::kSecondsPerColumn;
           s < (column + 1) * L::kSecondsPerColumn &&
           s < static_cast<int>(camera.marks.size());
           ++s) {
        if (camera.marks[s] != 0) ++counts[camera.marks[s]];
      }
      if (counts.empty()) continue;
      int32_t best = 0;
      int most = 0;
      for (const auto& [mark, count] : counts) {
        // The map runs in ascending order of marks, so with >= a tie goes to the larger mark
        // value: 30 seconds each of two marks show the larger one's colour.
        if (count >= most) {
          best = mark;
          most = count;
        }
      }
      const Rgb colour = MarkColour(best);
      for (int y = top; y < top + L::kRowHeight; ++y) {
        canvas.Put(L::kLeft + column, y, colour);
      }
    }
  }
  return canvas.Take();
}

}  // namespace kez::ctl
