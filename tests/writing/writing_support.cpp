/*
 * Builds test images and TIFF files and reads files back in two independent ways, so that tests
 * can compare what was saved with what is stored. MakeImage produces a prepared SaveImage whose
 * rows ExpectedStrip turns into the bytes a page should hold. ReadWithLibtiff decodes a byte
 * vector through libtiff and then runs tiffinfo on it, while ReadWithModule loads the same kind of
 * vector through TiffDocument. LibtiffTwoPages supplies an existing file, and OldBytesKept checks
 * a grown stream against its earlier bytes. The libtiff paths go through temporary files, and
 * messages reach the result through the thread-local gMessages.
 */
#include "writing_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "container/tiff_document.h"
#include "test_image.h"
#include "reading/page_information.h"
#include "reading/page_load.h"
#include "writing/save_preparation.h"

namespace wtest {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Bilevel:
      return "bilevel";
    case Kind::Palette4:
      return "palette4";
    case Kind::Grey4:
      return "grey4";
    case Kind::Palette8:
      return "palette8";
    case Kind::Grey8:
      return "grey8";
    case Kind::GreyAlpha:
      return "greyalpha";
    case Kind::Rgb:
      return "rgb";
    case Kind::Rgba:
      return "rgba";
  }
  return "?";
}

// Palette4 and Grey4 share the value 5, so the type alone cannot tell them apart; MakeImage adds
// the GRAY property for Grey4.
int32_t ImageTypeOf(Kind k) {
  switch (k) {
    case Kind::Bilevel:
      return 1;
    case Kind::Palette4:
    case Kind::Grey4:
      return 5;
    case Kind::Palette8:
      return 9;
    case Kind::Grey8:
      return 10;
    case Kind::GreyAlpha:
      return 13;
    case Kind::Rgb:
      return 16;
    case Kind::Rgba:
      return 21;
  }
  return 0;
}

namespace {
// The sum wraps modulo 256, so the pattern is repeatable: x=2, y=3, s=1 gives 74+303+59+6 = 442,
// stored as 186. The s term shifts the channels of one pixel apart.
uint8_t Sample(uint32_t x, uint32_t y, uint32_t s) { return uint8_t(x * 37 + y * 101 + s * 59 + (x * y) % 13); }
}  // namespace

// The photometric argument matters for Bilevel alone and is ignored for the other kinds.
// Properties must be set before Prepare, which reads the record they hang on.
std::unique_ptr<SaveImage> MakeImage(Kind kind, uint32_t width, uint32_t height, int32_t compression,
                                     int32_t photometric) {
  auto img = std::make_unique<SaveImage>(width, height);
  img->Int("ITYP", ImageTypeOf(kind));
  img->Int("COMP", compression);
  if (kind == Kind::Bilevel) img->Int("PHOT", photometric);
  if (kind == Kind::Grey4) img->Int("GRAY", 1);
  OperationList ops{};
  Prepare(nullptr, &img->record, &ops);
  // The operation list is not needed here, so its array is released at once.
  MKfree(ops.elements);
  if (kind == Kind::Palette4 || kind == Kind::Palette8)
    for (int i = 0; i < 256; ++i)
      img->record.colourTable[i] = ColourEntry{uint8_t(i * 13), uint8_t(255 - i), uint8_t(i * 7 + 3), 0};
  // The constructor leaves bitCount unset, so the row size can be taken only after Prepare.
  const uint32_t rowBytes = img->RowBytes();
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(rowBytes, 0);
    for (uint32_t x = 0; x < width; ++x) {
      switch (kind) {
        case Kind::Bilevel:
          // Pixels are packed from the high bit down. In row 0, x=0 gives 0 and x=3 gives 9 % 7 =
          // 2, both below 3, so bits 0x80 and 0x10 are set, while x=1 gives 3 and stays clear.
          if ((x * 3 + y * 5 + x * y) % 7 < 3) row[x / 8] |= uint8_t(0x80 >> (x % 8));
          break;
        case Kind::Palette4:
        case Kind::Grey4:
        case Kind::Palette8:
          // One byte per pixel even for the 4-bit kinds; the mask keeps values in 0 to 15, which
          // ExpectedStrip relies on when it packs them.
          row[x] = Sample(x, y, 0) & 15;
          break;
        case Kind::Grey8:
          row[x] = Sample(x, y, 0);
          break;
        case Kind::GreyAlpha:
          for (uint32_t s = 0; s < 2; ++s) row[2 * x + s] = Sample(x, y, s);
          break;
        case Kind::Rgb:
          for (uint32_t s = 0; s < 3; ++s) row[3 * x + s] = Sample(x, y, s);
          break;
        case Kind::Rgba:
          for (uint32_t s = 0; s < 4; ++s) row[4 * x + s] = Sample(x, y, s);
          break;
      }
    }
    img->rows.push_back(row);
  }
  img->record.pixelAccess = nullptr;
  return img;
}

std::vector<uint8_t> ExpectedStrip(const SaveImage& image, Kind kind) {
  std::vector<uint8_t> out;
  for (const auto& row : image.rows) {
    if (kind == Kind::Palette4 || kind == Kind::Grey4) {
      // Two pixels share a byte, the left one in the high nibble. An odd width pads the last low
      // nibble with zero, so each row starts on a fresh byte: 3, 10, 7 becomes 0x3A, 0x70.
      for (size_t x = 0; x < row.size(); x += 2)
        out.push_back(uint8_t(row[x] << 4 | (x + 1 < row.size() ? row[x + 1] & 15 : 0)));
    } else {
      out.insert(out.end(), row.begin(), row.end());
    }
  }
  return out;
}

namespace {
// libtiff's handler signature has no user pointer, so the destination string is passed here. While
// it is null, Collect drops messages.
thread_local std::string* gMessages = nullptr;
void Collect(const char* module, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  if (gMessages) *gMessages += std::string(module ? module : "") + ": " + buf + "\n";
}

std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Copies the text because libtiff owns the returned pointer. An absent tag and an empty one both
// give an empty string.
std::string Field(TIFF* tif, ttag_t t) {
  char* s = nullptr;
  return TIFFGetField(tif, t, &s) && s ? std::string(s) : std::string();
}
}  // namespace

::testing::AssertionResult OldBytesKept(const std::vector<uint8_t>& old, const std::vector<uint8_t>& now) {
  if (now.size() < old.size()) return ::testing::AssertionFailure() << "the stream shrank";
  // Offset 4 is the header's first-IFD field, which stays the permitted change when the walk finds
  // no directory.
  size_t link = 4;
  if (old.size() >= 8) {
    const bool big = old[0] == 'M';
    auto u16 = [&](size_t at) {
      return big ? uint32_t(old[at] << 8 | old[at + 1]) : uint32_t(old[at] | old[at + 1] << 8);
    };
    auto u32 = [&](size_t at) { return big ? (u16(at) << 16 | u16(at + 2)) : (u16(at) | u16(at + 2) << 16); };
    // Follows the IFD chain to its last next-IFD field; the guard ends a chain that loops.
    for (uint32_t at = u32(4), guard = 0; at && at + 2 <= old.size() && guard < 1000; ++guard) {
      // An IFD is a 2-byte count, 12 bytes per entry, then the link: at offset 8 with 10 entries,
      // the link is at 8+2+120 = 130.
      const size_t field = at + 2 + 12 * size_t(u16(at));
      if (field + 4 > old.size()) break;
      link = field;
      at = u32(field);
    }
  }
  // Only the old length is compared, so appended bytes are free to differ.
  for (size_t i = 0; i < old.size(); ++i)
    if (old[i] != now[i] && (i < link || i >= link + 4))
      return ::testing::AssertionFailure() << "old byte " << i << " changed (the link field is at " << link << ")";
  return ::testing::AssertionSuccess();
}

// The process id separates concurrent test processes and the counter separates calls within one.
// The name is only composed; no file is created.
std::string TempPath(const std::string& stem) {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          (stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tif"))
      .string();
}

LibtiffFile ReadWithLibtiff(const std::vector<uint8_t>& bytes) {
  LibtiffFile file;
  const std::string path = TempPath("wtest-read");
  {
    // The inner block closes the stream, flushing the data before TIFFOpen reads the path.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  gMessages = &file.errors;
  // These handlers are process-wide, so the previous ones are kept and put back after reading.
  TIFFErrorHandler oldError = TIFFSetErrorHandler(Collect);
  TIFFErrorHandler oldWarning = TIFFSetWarningHandler(Collect);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif) {
    file.opened = true;
    // TIFFOpen has already read the first directory, hence the test at the end of the loop.
    do {
      LibtiffPage p;
      TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height);
      TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &p.subfileType);
      TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bps);
      TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
      TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
      TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.compression);
      TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &p.planar);
      p.hasPredictor = TIFFGetField(tif, TIFFTAG_PREDICTOR, &p.predictor) != 0;
      uint16_t n = 0;
      uint16_t* extra = nullptr;
      if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &n, &extra)) p.extraSamples.assign(extra, extra + n);
      uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (p.photometric == PHOTOMETRIC_PALETTE && TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
        // A colour map has one entry per pixel value, 16 for 4 bits and 256 for 8, so bps must be
        // read first. The arrays belong to libtiff and are copied before the next directory
        // replaces them.
        const size_t count = size_t(1) << p.bps;
        p.red.assign(r, r + count);
        p.green.assign(g, g + count);
        p.blue.assign(b, b + count);
      }
      p.description = Field(tif, TIFFTAG_IMAGEDESCRIPTION);
      p.software = Field(tif, TIFFTAG_SOFTWARE);
      p.artist = Field(tif, TIFFTAG_ARTIST);
      p.copyright = Field(tif, TIFFTAG_COPYRIGHT);
      p.hasResolution = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.xRes) != 0;
      TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.yRes);
      TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &p.resUnit);
      const tmsize_t stripSize = TIFFStripSize(tif);
      std::vector<uint8_t> buf(size_t(stripSize > 0 ? stripSize : 1));
      for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        const tmsize_t got = TIFFReadEncodedStrip(tif, s, buf.data(), stripSize);
        // A failed strip ends this page's data but keeps what was decoded before it, and later
        // pages are still read.
        if (got < 0) {
          file.errors += "strip " + std::to_string(s) + " failed\n";
          break;
        }
        p.data.insert(p.data.end(), buf.begin(), buf.begin() + got);
      }
      file.pages.push_back(std::move(p));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
  }
  TIFFSetErrorHandler(oldError);
  TIFFSetWarningHandler(oldWarning);
  gMessages = nullptr;
  // libtiff's own checker reads every strip too, for a file libtiff opens:
  // anything it says on its error stream counts as an error, and so does a
  // failing exit status.
  if (file.opened) {
    // The redirection order matters: stderr is sent to the pipe first, then stdout alone is
    // discarded.
    const std::string command = "tiffinfo -D '" + path + "' 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      file.errors += "tiffinfo could not be run\n";
    } else {
      char line[512];
      while (fgets(line, sizeof line, pipe)) file.errors += std::string("tiffinfo: ") + line;
      if (pclose(pipe) != 0) file.errors += "tiffinfo -D failed (Error)\n";
    }
  }
  std::filesystem::remove(path);
  return file;
}

std::vector<uint8_t> LibtiffTwoPages(bool bigEndian) {
  const std::string path = TempPath("wtest-old");
  // In libtiff modes, b and l choose big-endian or little-endian byte order; b does not mean
  // binary.
  TIFF* tif = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
  EXPECT_NE(tif, nullptr);
  if (!tif) return {};
  std::vector<uint8_t> grey(24 * 20);
  for (uint32_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 7 + i / 24);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 24);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 20);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 20);
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "old grey page");
  TIFFWriteEncodedStrip(tif, 0, grey.data(), tmsize_t(grey.size()));
  // Writing the directory starts a new empty one, so the second page sets all its tags again.
  TIFFWriteDirectory(tif);
  std::vector<uint8_t> rgb(17 * 9 * 3);
  for (uint32_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 11 + i / 51);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 17);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 9);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
  for (uint32_t s = 0; s < 3; ++s) {
    // Nine rows in strips of 4 leave one row for the last strip. A row is 17*3 = 51 bytes, so
    // strip 2 starts at 408 and ends at 459, the buffer's size.
    const uint32_t rows = s < 2 ? 4 : 1;
    TIFFWriteEncodedStrip(tif, s, rgb.data() + s * 4 * 51, tmsize_t(rows * 51));
  }
  TIFFWriteDirectory(tif);
  TIFFClose(tif);
  std::vector<uint8_t> bytes = Slurp(path);
  std::filesystem::remove(path);
  return bytes;
}

using Image = TestImage;

// Results are recorded rather than checked, so a page that fails still yields an entry that can be
// compared. If n stays 0, the list is empty.
std::vector<OurPage> ReadWithModule(const std::vector<uint8_t>& bytes) {
  VectorStream stream(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &stream;
  uint32_t n = 0;
  doc->LoadPageTree(&n);
  std::vector<OurPage> pages;
  for (uint32_t i = 0; i < n; ++i) {
    Image image;
    OperationList ops{};
    OurPage p;
    p.info = DescribePage(doc, int32_t(i), &image.record);
    // Allocation follows DescribePage, which fills in the record, and precedes the load.
    image.Allocate();
    p.result = LoadPageOperation(doc, int32_t(i), &image.record, &ops);
    p.pixelKind = image.record.pixelKind;
    p.width = image.record.width;
    p.height = image.record.height;
    p.pixels = image.pixels;
    MKfree(ops.elements);
    pages.push_back(std::move(p));
  }
  DestroyDocument(doc);
  return pages;
}

}  // namespace wtest
