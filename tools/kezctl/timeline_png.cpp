// The timeline picture as a PNG file, written by libpng.
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "tools/kezctl/timeline_picture.h"

namespace kez::ctl {

// This and DrawTimeline are also defined in timeline_no_png.cpp; a build links one of the two
// files.
bool CanDrawPictures() { return true; }

bool DrawTimeline(const TimelineDay& timeline, const std::string& file,
                  std::string* error) {
  std::vector<std::vector<uint8_t>> rows = RenderTimeline(timeline);
  std::vector<png_bytep> pointers;
  // The pointers refer into `rows`, which must stay alive and unresized until the image is
  // written.
  for (std::vector<uint8_t>& row : rows) pointers.push_back(row.data());

  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) {
    *error = "cannot write " + file + ": " + std::strerror(errno);
    return false;
  }
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    *error = "libpng could not start";
    return false;
  }
  // libpng reports an error by jumping back here with a nonzero value. The vectors are built
  // before this point, so the jump skips no destructor; keep objects that need one out of the
  // calls below.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    *error = "libpng failed to write " + file;
    return false;
  }
  png_init_io(png, out);
  // Eight bits per RGB channel match the 3 bytes per pixel RenderTimeline lays out.
  png_set_IHDR(png, info, static_cast<png_uint_32>(PictureLayout::Width()),
               static_cast<png_uint_32>(rows.size()), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes the stream's buffer, so a full disk may show only here.
  if (std::fclose(out) != 0) {
    *error = "cannot write " + file + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace kez::ctl
