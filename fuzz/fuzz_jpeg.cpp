// The JPEG page codec through the module: arbitrary bytes as the strips or
// tiles of a small JPEG page whose other parts are real, so that the input
// reaches the decoder rather than the tag checks. The first bytes choose the
// page:
//   byte 0: bits 0-2 the layout (0 strips after a real JPEGTables stream,
//           1 strips that are whole streams, 2 tiles after JPEGTables,
//           3 old-style with JPEGInterchangeFormat, 4 old-style assembled from
//           the real tables, 5 old-style tag-32934 strips after a real header,
//           6 JPEGTables taken from the input, 7 as 0 in big-endian order);
//           bits 3-4 the photometric (YCbCr, RGB, grey, CMYK)
//   byte 1: width - 1, byte 2: height - 1, byte 3: chunks (1 to 8)
//   the rest: the chunks' bytes, split evenly.
// Nothing may crash, hang, write outside the locked rows or allocate beyond
// what the input can back. Built against the coverage-instrumented module
// sources (format_tiff_covered):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTIFFMOD_FUZZ=ON -DTIFFMOD_TESTS=OFF -DTIFFMOD_BENCH=OFF
// Seeds: fuzz_jpeg_seeds DIR writes one input per layout from real streams.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/property_list.h"
#include "fuzz_jpeg_pages.h"
#include "platform/runtime.h"
#include "plugin/operations.h"

namespace {

class MemoryStream : public HostStream {
 public:
  explicit MemoryStream(const std::vector<uint8_t>& d) : data_(d) {}
  int64_t Reserved0() override { return 0; }
  int64_t Position() override { return int64_t(pos_); }
  int64_t Reserved1() override { return 0; }
  int64_t Size() override { return int64_t(data_.size()); }
  int64_t Reserved2() override { return 0; }
  int64_t Seek(uint32_t origin, int64_t offset) override {
    int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos_) : int64_t(data_.size());
    int64_t t = base + offset;
    if (t < 0 || uint64_t(t) > data_.size()) return StreamFailure(0x820203EB);
    pos_ = uint64_t(t);
    return t;
  }
  int64_t Read(void* b, uint32_t n) override {
    if (pos_ + n > data_.size()) return StreamFailure(rc::kStreamShortRead, uint32_t(data_.size() - pos_));
    std::memcpy(b, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, uint32_t) override { return StreamFailure(0x820203EC); }
  int64_t ReadAt(void* b, uint32_t n, uint32_t, int64_t off) override {
    if (off < 0 || uint64_t(off) > data_.size()) return StreamFailure(rc::kStreamShortRead, 0);
    uint64_t avail = data_.size() - uint64_t(off);
    if (avail < n) return StreamFailure(rc::kStreamShortRead, uint32_t(avail));
    std::memcpy(b, data_.data() + off, n);
    return n;
  }

 private:
  const std::vector<uint8_t>& data_;
  uint64_t pos_ = 0;
};

// Host pixels with a guard: Lock refuses rectangles outside the image, so any
// write the module makes lands inside the buffer that ASan watches.
class Pixels : public PixelAccess {
 public:
  uint32_t width = 0, height = 0, rowBytes = 0, bits = 0;
  std::vector<uint8_t> data;
  bool Allocate(const HostImage& image) {
    uint64_t row = (uint64_t(image.width) * image.bitCount + 7) / 8;
    if (image.width == 0 || image.height == 0 || row * image.height > (uint64_t(16) << 20)) return false;
    width = image.width;
    height = image.height;
    rowBytes = uint32_t(row);
    bits = image.bitCount;
    data.assign(size_t(row) * height, 0);
    return true;
  }
  int64_t Reserved0() override { return 0; }
  int64_t Reserved1() override { return 0; }
  int64_t Reserved2() override { return 0; }
  int64_t Reserved3() override { return 0; }
  int64_t Reserved4() override { return 0; }
  int64_t Reserved5() override { return 0; }
  int64_t Reserved6() override { return 0; }
  int64_t Reserved7() override { return 0; }
  ResultCode Lock(const PixelRect* r, uint32_t, PixelLock* lock) override {
    if (r->x0 >= r->x1 || r->y0 >= r->y1 || r->x1 > width || r->y1 > height) return 0x82020001;
    lock->rowStride = int32_t(rowBytes);
    lock->firstRow = data.data() + size_t(r->y0) * rowBytes + size_t(r->x0) * bits / 8;
    return 0;
  }
  ResultCode Unlock(PixelLock*) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file = jpegfuzz::BuildPage(data, size);
  if (file.empty()) return 0;
  MemoryStream stream(file);
  void* instance = nullptr;
  CreateInstance(0, &instance);
  if (!instance) return 0;
  uint32_t pages = 0;
  GetPageCount(instance, &stream, &pages);
  PropertyList props{};
  HostImage image{};
  image.properties = &props;
  if (pages > 0) {
    GetPageInfoTiff(instance, 0, &stream, &image);
    Pixels pixels;
    if (pixels.Allocate(image)) {
      image.pixelAccess = &pixels;
      OperationList ops{};
      LoadPage(instance, 0, &stream, &image, &ops, nullptr);
      MKfree(ops.elements);
      image.pixelAccess = nullptr;
    }
  }
  while (props.count) RemoveProperty(&props, props.elements[0].key);
  MKfree(props.elements);
  DestroyInstance(instance);
  return 0;
}
