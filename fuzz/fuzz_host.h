// The host objects the fuzz targets that load pages share: a read-only
// stream over the input bytes, and host pixels whose Lock refuses rectangles
// outside the image, so that any write the module makes lands inside the
// buffer that ASan watches.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/host_abi.h"

namespace fuzzhost {

class MemoryStream : public HostStream {
 public:
  MemoryStream(const uint8_t* d, size_t n) : data_(d), size_(n) {}
  int64_t Reserved0() override { return 0; }
  int64_t Position() override { return int64_t(pos_); }
  int64_t Reserved1() override { return 0; }
  int64_t Size() override { return int64_t(size_); }
  int64_t Reserved2() override { return 0; }
  int64_t Seek(uint32_t origin, int64_t offset) override {
    int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos_) : int64_t(size_);
    int64_t t = base + offset;
    if (t < 0 || uint64_t(t) > size_) return StreamFailure(0x820203EB);
    pos_ = uint64_t(t);
    return t;
  }
  int64_t Read(void* b, uint32_t n) override {
    if (pos_ + n > size_) return StreamFailure(rc::kStreamShortRead, uint32_t(size_ - pos_));
    std::memcpy(b, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, uint32_t) override { return StreamFailure(0x820203EC); }
  int64_t ReadAt(void* b, uint32_t n, uint32_t, int64_t off) override {
    if (off < 0 || uint64_t(off) > size_) return StreamFailure(rc::kStreamShortRead, 0);
    uint64_t avail = size_ - uint64_t(off);
    if (avail < n) return StreamFailure(rc::kStreamShortRead, uint32_t(avail));
    std::memcpy(b, data_ + off, n);
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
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

}  // namespace fuzzhost
