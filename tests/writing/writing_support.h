// Helpers of the writing tests: a memory stream that can also fail a chosen
// seek, host images with their row suppliers, libtiff's reading of a file
// (the oracle) and of files it writes (the existing files to append to), and
// the module's own reading of every page.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/property_list.h"
#include "platform/runtime.h"
#include "test_support.h"

namespace wtest {

class FaultStream : public VectorStream {
 public:
  using VectorStream::VectorStream;
  int failSeekAt = -1;  // index of the seek that fails
  int64_t Seek(uint32_t origin, int64_t offset) override {
    if (seeks == failSeekAt) {
      ++seeks;
      return StreamFailure(0x820203ED);
    }
    return VectorStream::Seek(origin, offset);
  }
};
constexpr ResultCode kWriteFailure = 0x820203EC;
constexpr ResultCode kSeekFailure = 0x820203ED;

class Progress : public DCallback {
 public:
  uint32_t starts = 0, finishes = 0;
  uint64_t cancelAt = 0;  // Tick answers 0 once this many units are done (0: never)
  void Start(uint32_t total, uint32_t step) override {
    DCallback::Start(total, step);
    ++starts;
  }
  uint32_t Tick(uint32_t units) override {
    DCallback::Tick(units);
    return cancelAt && done_ >= cancelAt ? 0 : 1;
  }
  void Finish() override { ++finishes; }
};

// A host image to save: its record, properties, and the rows the supplier
// hands out (in the layout PrepareSave asked for).
struct SaveImage {
  HostImage record{};
  PropertyList props{};
  std::vector<std::vector<uint8_t>> rows;
  uint32_t next = 0;
  int failAtRow = -1;  // the supplier fails with kSupplierFailure at this row
  uint32_t calls = 0;

  SaveImage(uint32_t width, uint32_t height) {
    record.properties = &props;
    record.width = width;
    record.height = height;
    record.headerSize = 40;
    record.planes = 1;
  }
  ~SaveImage() {
    while (props.count) RemoveProperty(&props, props.elements[0].key);
    MKfree(props.elements);
  }
  SaveImage(const SaveImage&) = delete;
  SaveImage& operator=(const SaveImage&) = delete;

  void Int(const char (&k)[5], int32_t v) { SetIntProperty(&props, FourCC(k), v); }
  void Text(const char (&k)[5], const std::string& t) {
    SetTextProperty(&props, FourCC(k), t.data(), uint32_t(t.size()));
  }
  uint32_t RowBytes() const { return (record.width * record.bitCount + 7) / 8; }

  static int32_t Supply(uint8_t* row, uint64_t datum) {
    auto* self = reinterpret_cast<SaveImage*>(datum);
    ++self->calls;
    if (int(self->next) == self->failAtRow) return int32_t(kSupplierFailure);
    const auto& r = self->rows.at(self->next++);
    std::memcpy(row, r.data(), r.size());
    return 0;
  }
  static constexpr ResultCode kSupplierFailure = 0x8202ABCD;
};

// The image types the tests save, with their options before PrepareSave.
enum class Kind { Bilevel, Palette4, Grey4, Palette8, Grey8, GreyAlpha, Rgb, Rgba };
const char* KindName(Kind k);
int32_t ImageTypeOf(Kind k);

// An image of the kind, prepared (PrepareSave's preparation run on it), with
// test rows and, for palette kinds, a colour table of distinct colours.
std::unique_ptr<SaveImage> MakeImage(Kind kind, uint32_t width, uint32_t height, int32_t compression,
                                     int32_t photometric = 0);

// The file's rows as they must be stored: host rows packed to 4 bits where the
// page is 4-bit, unchanged otherwise.
std::vector<uint8_t> ExpectedStrip(const SaveImage& image, Kind kind);

// One page as libtiff reads it.
struct LibtiffPage {
  uint32_t width = 0, height = 0, subfileType = 0;
  uint16_t bps = 0, spp = 0, photometric = 0, compression = 0, planar = 0;
  bool hasPredictor = false;
  uint16_t predictor = 0;
  std::vector<uint16_t> extraSamples;
  std::vector<uint16_t> red, green, blue;  // ColorMap
  std::string description, software, artist, copyright;
  bool hasResolution = false;
  float xRes = 0, yRes = 0;
  uint16_t resUnit = 0;
  std::vector<uint8_t> data;  // every strip decoded, one after the other
};
struct LibtiffFile {
  bool opened = false;
  std::string errors;  // libtiff's error and warning messages
  std::vector<LibtiffPage> pages;
};
LibtiffFile ReadWithLibtiff(const std::vector<uint8_t>& bytes);

// A file libtiff writes: page 0 an 8-bit grey 24x20 page, uncompressed; page
// 1 an RGB 17x9 page, LZW, in strips of 4 rows.
std::vector<uint8_t> LibtiffTwoPages(bool bigEndian);

// Every page as the module loads it: its result and host pixels.
struct OurPage {
  ResultCode info = 0, result = 0;
  uint32_t pixelKind = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;
  bool operator==(const OurPage& o) const {
    return info == o.info && result == o.result && pixelKind == o.pixelKind && width == o.width && height == o.height &&
           pixels == o.pixels;
  }
};
std::vector<OurPage> ReadWithModule(const std::vector<uint8_t>& bytes);

// The old bytes are still there, unchanged but for the 4-byte next-IFD field
// of the old chain's last IFD (or the header's first-IFD field when the old
// stream held no page), which appending may set.
::testing::AssertionResult OldBytesKept(const std::vector<uint8_t>& old, const std::vector<uint8_t>& now);

// Temporary file path for libtiff (removed by the caller's scope object).
std::string TempPath(const std::string& stem);

}  // namespace wtest
