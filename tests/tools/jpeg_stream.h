// JPEG streams made with libjpeg for the tests and the fuzz seeds: baseline,
// progressive or arithmetic-coded, grey, YCbCr, RGB or CMYK, any luma
// sampling, restart intervals, optimised Huffman tables, with or without
// libjpeg's JFIF and Adobe markers, or the table-only stream alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// clang-format off
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
// clang-format on

namespace testjpeg {

struct StreamOptions {
  uint32_t width = 40, height = 24;
  int components = 3;  // 1 grey, 3 YCbCr (or RGB), 4 CMYK
  bool progressive = false;
  bool arithmetic = false;
  int restartRows = 0;
  bool optimise = false;     // Huffman tables made for the image, not the standard ones
  bool rgb = false;          // three components coded as RGB, no colour transform
  int lumaH = 2, lumaV = 2;  // sampling of the first component of YCbCr
  int quality = 85;
  bool markers = true;      // the JFIF or Adobe marker libjpeg writes for the colour space
  bool tablesOnly = false;  // the table-only stream (quantisation and Huffman tables)
};

// fillRow(y, row) writes row y's width x components samples.
template <class FillRow>
std::vector<uint8_t> Encode(const StreamOptions& s, FillRow fillRow) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  if (s.rgb && s.components == 3) jpeg_set_colorspace(&c, JCS_RGB);
  if (s.components == 3 && !s.rgb) {
    c.comp_info[0].h_samp_factor = s.lumaH;
    c.comp_info[0].v_samp_factor = s.lumaV;
  }
  if (!s.markers) {
    c.write_JFIF_header = FALSE;
    c.write_Adobe_marker = FALSE;
  }
  c.optimize_coding = s.optimise ? TRUE : FALSE;
  if (s.progressive) jpeg_simple_progression(&c);
  c.arith_code = s.arithmetic ? TRUE : FALSE;
  c.restart_in_rows = s.restartRows;
  if (s.tablesOnly) {
    jpeg_write_tables(&c);
  } else {
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(s.width) * s.components);
    while (c.next_scanline < c.image_height) {
      fillRow(uint32_t(c.next_scanline), row.data());
      JSAMPROW p = row.data();
      jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
  }
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> b(out, out + size);
  free(out);
  return b;
}

}  // namespace testjpeg
