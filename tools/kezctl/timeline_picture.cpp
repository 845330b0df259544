/*
 * Paints a timeline day onto a cairo image surface, which is then either written as a PNG or
 * unpacked into plain RGB bytes. Draw does the painting for both DrawTimeline and RenderTimeline,
 * so the two share one layout; a null surface is its sign of failure. It works from back to front,
 * because later fills cover earlier ones. ColumnKind reduces the seconds of a minute to one kind,
 * and KindColour gives empty rows, blocks and legend the same colour for it. Fonts are loaded at
 * the first text drawn and shared from then on.
 */
#include "tools/kezctl/timeline_picture.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace kez::ctl {
namespace {

using L = PictureLayout;

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;

// The DejaVu fonts of Debian's fonts-dejavu-core, loaded by FreeType from
// their files: the same glyphs on every machine, and no font configuration
// to search.  Made once and kept for the process (cairo's font caches hold
// them anyway).
constexpr char kRegularFont[] =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kBoldFont[] =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

struct Fonts {
  cairo_font_face_t* regular = nullptr;
  cairo_font_face_t* bold = nullptr;
};

// Null tells SetFont to fall back: no library, a file FreeType cannot open, or a cairo error. On
// success the FT_Face stays open, since cairo's font face goes on using it without owning it.
cairo_font_face_t* LoadFont(FT_Library library, const char* file) {
  FT_Face face = nullptr;
  if (library == nullptr || FT_New_Face(library, file, 0, &face) != 0) {
    return nullptr;
  }
  cairo_font_face_t* font = cairo_ft_font_face_create_for_ft_face(face, 0);
  if (cairo_font_face_status(font) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(font);
    FT_Done_Face(face);
    return nullptr;
  }
  return font;
}

const Fonts& GetFonts() {
  // The initialiser runs once, even with several threads calling, so a font that failed to load
  // stays null and is not tried again. Either font may be null while the other works.
  static const Fonts fonts = [] {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
    return Fonts{LoadFont(library, kRegularFont), LoadFont(library, kBoldFont)};
  }();
  return fonts;
}

void SetFont(cairo_t* cr, double size, bool bold) {
  cairo_font_face_t* font = bold ? GetFonts().bold : GetFonts().regular;
  if (font != nullptr) {
    cairo_set_font_face(cr, font);
  } else {
    // Without the files, whatever sans font the machine has.
    cairo_select_font_face(
        cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
        bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  }
  cairo_set_font_size(cr, size);
}

void SetColour(cairo_t* cr, const Rgb& colour) {
  cairo_set_source_rgb(cr, colour[0] / 255.0, colour[1] / 255.0,
                       colour[2] / 255.0);
}

void Fill(cairo_t* cr, int x, int y, int width, int height, const Rgb& colour) {
  SetColour(cr, colour);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
}

// Text with its left end at x (or its centre, `centred`) on the baseline y.
void Text(cairo_t* cr, double x, double y, const std::string& text, double size,
          bool bold = false, bool centred = false) {
  // The font has to be set before the extents are taken, or a centred text would be measured in
  // the previous text's font.
  SetFont(cr, size, bold);
  if (centred) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    x -= extents.x_advance / 2;
  }
  SetColour(cr, kInk);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
}

// Splits a decimal yyyymmdd number: the last two digits are the day, the two before them the
// month, the rest the year.
std::string DayText(int64_t day) {
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld",
                static_cast<long long>(day / 10000),
                static_cast<long long>(day / 100 % 100),
                static_cast<long long>(day % 100));
  return text;
}

const char* LegendText(TimeKind kind) {
  switch (kind) {
    case TimeKind::kOnDisk:
      return "recorded, on disk";
    case TimeKind::kGone:
      return "recorded, file gone (recycled or keep-days)";
    case TimeKind::kOtherMark:
      return "other mark (not the library's)";
    case TimeKind::kNotRecorded:
      break;
  }
  return "not recorded";
}

Surface Draw(const TimelineDay& timeline) {
  const int rows = static_cast<int>(timeline.cameras.size());
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, L::Width(),
                                             L::Height(rows)));
  // cairo reports a failed creation through the status of the surface it returns, not by a null
  // pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return nullptr;
  Context context(cairo_create(surface.get()));
  cairo_t* cr = context.get();
  // Blocks land on whole pixels; only the text is smoothed.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  Fill(cr, 0, 0, L::Width(), L::Height(rows), kPage);

  std::string title =
      "Timeline of " + timeline.host + ", " + DayText(timeline.day);
  if (!timeline.filesLookedFor) title += "  (recording files not checked)";
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  Text(cr, 8, 21, title, 15, true);

  // Rows first, then the hour lines over the empty time, then the blocks.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  for (int row = 0; row < rows; ++row) {
    Fill(cr, L::kLeft, L::RowTop(row), L::kColumns, L::kRowHeight,
         KindColour(TimeKind::kNotRecorded));
  }
  // Takes off the gap after the last row: two rows give 50 + 2 * 24 - 6 = 92. Without rows the
  // lines end at kTop.
  const int gridBottom = rows > 0 ? L::RowTop(rows) - L::kRowGap : L::kTop;
  // Hour 24 gets a line too, at x = 84 + 1440 = 1524, the first pixel right of the last column.
  for (int hour = 0; hour <= 24; ++hour) {
    const int x = L::kLeft + hour * 3600 / L::kSecondsPerColumn;
    Fill(cr, x, L::kTop - 4, 1, gridBottom - (L::kTop - 4), kGrid);
  }
  for (int row = 0; row < rows; ++row) {
    const CameraTimeline& camera = timeline.cameras[row];
    int column = 0;
    // Each pass draws the longest run of equal columns as one rectangle. A run is at least one
    // column long, so the loop always moves on.
    while (column < L::kColumns) {
      const TimeKind kind = ColumnKind(camera, column);
      int end = column + 1;
      while (end < L::kColumns && ColumnKind(camera, end) == kind) ++end;
      // Empty runs are skipped, since filling them would paint over the hour lines.
      if (kind != TimeKind::kNotRecorded) {
        Fill(cr, L::kLeft + column, L::RowTop(row), end - column, L::kRowHeight,
             KindColour(kind));
      }
      column = end;
    }
  }

  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  for (int hour = 0; hour <= 24; hour += 2) {
    char label[8];
    std::snprintf(label, sizeof label, "%02d:00", hour);
    Text(cr, L::kLeft + hour * 3600 / L::kSecondsPerColumn, L::kTop - 7, label,
         10, false, true);
  }
  for (int row = 0; row < rows; ++row) {
    Text(cr, 8, L::RowTop(row) + 13,
         "camera " + std::to_string(timeline.cameras[row].camera), 11);
  }

  int x = L::kLeft;
  const int legendTop = L::LegendTop(rows) + 10;
  for (TimeKind kind : {TimeKind::kOnDisk, TimeKind::kGone,
                        TimeKind::kOtherMark, TimeKind::kNotRecorded}) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    Fill(cr, x, legendTop, 14, 12, KindColour(kind));
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    // The label is measured before Text sets its font. Without this call and with no camera rows,
    // the hour labels' size 10 would still be in force.
    SetFont(cr, 11, false);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, LegendText(kind), &extents);
    Text(cr, x + 20, legendTop + 10, LegendText(kind), 11);
    x += 20 + static_cast<int>(extents.x_advance) + 28;
  }
  // Pending drawing has to reach the pixel memory before RenderTimeline reads it directly.
  cairo_surface_flush(surface.get());
  return surface;
}

}  // namespace

Rgb KindColour(TimeKind kind) {
  switch (kind) {
    case TimeKind::kOnDisk:
      return {46, 160, 67};
    case TimeKind::kGone:
      return {214, 69, 65};
    case TimeKind::kOtherMark:
      return {142, 92, 196};
    case TimeKind::kNotRecorded:
      break;
  }
  return {236, 236, 236};
}

TimeKind ColumnKind(const CameraTimeline& camera, int column) {
  int counts[kTimeKinds] = {};
  const int first = column * L::kSecondsPerColumn;
  // Column 2 covers seconds 120 to 179. The second bound allows for a `kinds` shorter than the
  // day: a column wholly past its end counts nothing and comes out as kNotRecorded.
  for (int s = first; s < first + L::kSecondsPerColumn &&
                      s < static_cast<int>(camera.kinds.size());
       ++s) {
    ++counts[static_cast<int>(camera.kinds[s])];
  }
  // A minute with any recorded second shows it; among the recorded kinds
  // the most frequent, a tie going to the loss.
  TimeKind best = TimeKind::kNotRecorded;
  int most = 0;
  for (TimeKind kind :
       {TimeKind::kGone, TimeKind::kOtherMark, TimeKind::kOnDisk}) {
    // Strictly greater, so the kind listed first wins a tie: 20 seconds gone, 20 on disk and 20
    // not recorded give kGone. Unrecorded seconds are not compared, so one second on disk
    // outweighs 59 of them.
    if (counts[static_cast<int>(kind)] > most) {
      best = kind;
      most = counts[static_cast<int>(kind)];
    }
  }
  return best;
}

Picture RenderTimeline(const TimelineDay& timeline) {
  Picture picture;
  Surface surface = Draw(timeline);
  if (!surface) return picture;
  picture.width = cairo_image_surface_get_width(surface.get());
  picture.height = cairo_image_surface_get_height(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
  size_t at = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      // RGB24: one native-endian 32-bit word per pixel, 0x00RRGGBB.
      uint32_t word;
      // Rows lie `stride` bytes apart, which may be more than width * 4. Shifting the whole word
      // gives the channels in either byte order: 0x002EA043 becomes 46, 160, 67.
      std::memcpy(&word, data + static_cast<size_t>(y) * stride + x * 4, 4);
      picture.rgb[at++] = static_cast<uint8_t>(word >> 16);
      picture.rgb[at++] = static_cast<uint8_t>(word >> 8);
      picture.rgb[at++] = static_cast<uint8_t>(word);
    }
  }
  return picture;
}

bool CanDrawPictures() { return true; }

// Sets `error` only when it returns false. The surface is freed on every path by its unique_ptr.
bool DrawTimeline(const TimelineDay& timeline, const std::string& file,
                  std::string* error) {
  Surface surface = Draw(timeline);
  if (!surface) {
    *error = "cairo could not draw the picture";
    return false;
  }
  const cairo_status_t status =
      cairo_surface_write_to_png(surface.get(), file.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    *error = "cannot write " + file + ": " + cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace kez::ctl
