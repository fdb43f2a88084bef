// Writes 8-bit PNG files for the tests with libpng: grey, grey+alpha, RGB or
// RGBA samples, rows without padding.
#pragma once

#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testpng {

// channels: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA. False when the file cannot
// be written.
inline bool WritePng(const std::string& path, uint32_t width, uint32_t height, int channels,
                     const std::vector<uint8_t>& samples) {
  static const int kTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                               PNG_COLOR_TYPE_RGB_ALPHA};
  if (channels < 1 || channels > 4 || samples.size() != size_t(width) * height * channels) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, kTypes[channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(samples.data() + size_t(y) * width * channels));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

}  // namespace testpng
