// Reads the images that tiffhost saves as TIFF pages: PNG (libpng) and binary
// PNM/PAM.
//
// PNG: palette, grey, grey+alpha, RGB and RGBA at any bit depth, interlaced
// or not; 16-bit samples are reduced to 8, palettes are expanded (to BGRA
// when the palette has transparency). PNM: P4 (to bilevel, 1 = black as in
// the file, so the colour table is white, black), P5, P6 and P7 with tuple
// types BLACKANDWHITE, GRAYSCALE, GRAYSCALE_ALPHA, RGB, RGB_ALPHA (and the
// _ALPHA-less BLACKANDWHITE_ALPHA as grey+alpha); maxval up to 65535, samples
// scaled to 0..255.
//
// The result is an ImageBuffer of kind 1 (P4 only), 3 grey, 4 grey+alpha,
// 5 BGR or 6 BGRA.
#pragma once

#include <memory>
#include <string>

#include "host/image_buffer.h"
#include "platform/host_abi.h"

namespace host {

// What a caller that takes the pixels on as they are lets the reader leave
// undone, to spare passes over them.
struct ReadLeeway {
  // In: 3- and 4-sample pixels may stay red first, as the files hold them
  // (for a save that swaps red and blue anyway). Out: whether they did.
  bool redFirst = false;
  // In: the file may be mapped instead of read, and pixels whose rows lie in
  // it as the image holds them stay in that private mapping, read when used.
  // The file must then not shrink while the image lives (a command that
  // rewrites the file it reads must not ask for this).
  bool mapFile = false;
};

// Reads the file into image (reset first). The type is told by the file's
// first bytes, not its name. Images whose pixels would take more than
// maxPixelBytes fail with err::kImageTooLarge; anything unreadable with
// err::kImageReadFailed, and error (when given) says why.
ResultCode ReadImageFile(const std::string& path, ImageBuffer& image, std::string* error = nullptr,
                         uint64_t maxPixelBytes = kDefaultPixelLimit, ReadLeeway* leeway = nullptr);

// A PNG file read in two steps, so that its rows can be decoded on another
// thread while they are used: Open maps or reads the file (as ReadImageFile
// does) and reads the header into image, whose pixels it allocates (zeroed);
// ReadRows then decodes into that memory, wherever it has moved since (a
// target image that took it over), row by row from the top, publishing each
// complete row in the gate (all at once for an interlaced file) or the
// failure. The reader must outlive ReadRows.
class PngRowReader {
 public:
  PngRowReader();
  ~PngRowReader();
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;
  // Whether the file starts with the PNG signature.
  static bool IsPng(const std::string& path);
  ResultCode Open(const std::string& path, ImageBuffer& image, std::string* error = nullptr,
                  uint64_t maxPixelBytes = kDefaultPixelLimit, ReadLeeway* leeway = nullptr);
  ResultCode ReadRows(RowGate* gate, std::string* error = nullptr);

 private:
  struct Job;
  std::unique_ptr<Job> job_;
};

// The same over bytes in memory (mapFile does not apply).
ResultCode ReadImageBytes(const uint8_t* data, size_t size, ImageBuffer& image, std::string* error = nullptr,
                          uint64_t maxPixelBytes = kDefaultPixelLimit, ReadLeeway* leeway = nullptr);

}  // namespace host
