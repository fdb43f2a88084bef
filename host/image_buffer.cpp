#include "host/image_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "host/host_errors.h"
#include "host/property_list.h"

namespace host {

uint32_t BitsPerPixel(uint32_t pixelKind) {
  switch (pixelKind) {
    case pixelkind::kBilevel:
      return 1;
    case pixelkind::kPalette8:
      return 8;
    case pixelkind::kGray8:
      return 8;
    case pixelkind::kGrayAlpha:
      return 16;
    case pixelkind::kBgr:
      return 24;
    case pixelkind::kBgra:
      return 32;
    default:
      return 0;
  }
}

namespace {
// Pixel memory from this size on is mapped on its own.
constexpr uint64_t kMappedFrom = uint64_t(4) << 20;
}  // namespace

void PixelMemoryDeleter::operator()(uint8_t* p) const {
  if (mapped)
    ::munmap(mapping ? mapping : p, mapped);
  else
    std::free(p);
}

ImageBuffer::ImageBuffer() : properties_{nullptr, 0, 0}, access_(*this) {
  RegisterHostErrorTexts();
  std::memset(&record_, 0, sizeof record_);
  record_.properties = &properties_;
  record_.pixelAccess = &access_;
}

ImageBuffer::~ImageBuffer() { FreeProperties(properties_); }

void ImageBuffer::Reset() {
  pixels_.reset();
  kind_ = width_ = height_ = 0;
  rowBytes_ = 0;
  bottomUp_ = false;
  ClearProperties(properties_);
  std::memset(&record_, 0, sizeof record_);
  record_.properties = &properties_;
  record_.pixelAccess = &access_;
}

uint64_t ImageBuffer::PixelBytes(uint32_t pixelKind, uint32_t width, uint32_t height) {
  uint64_t rowBytes = (uint64_t(width) * BitsPerPixel(pixelKind) + 31) / 32 * 4;
  return rowBytes * height;  // both factors below 2^37: no overflow
}

ResultCode ImageBuffer::Allocate(uint32_t pixelKind, uint32_t width, uint32_t height, bool bottomUp) {
  uint32_t bits = BitsPerPixel(pixelKind);
  if (bits == 0 || width == 0 || height == 0) return err::kBadImageDescription;
  // Rows padded to 4 bytes; the stride must fit PixelLock's 32-bit field.
  uint64_t rowBytes = (uint64_t(width) * bits + 31) / 32 * 4;
  if (rowBytes > 0x7FFFFFFF) return err::kBadImageDescription;
  uint64_t total = rowBytes * height;  // both below 2^32: no overflow
  if (total > (uint64_t(1) << 40)) return err::kOutOfMemory;
  pixels_.reset();
  kind_ = width_ = height_ = 0;
  if (total >= kMappedFrom) {
    void* p = ::mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return err::kOutOfMemory;
#ifdef MADV_HUGEPAGE
    ::madvise(p, static_cast<size_t>(total), MADV_HUGEPAGE);  // a hint: without it the pages are small
#endif
    pixels_ = std::unique_ptr<uint8_t[], PixelMemoryDeleter>(static_cast<uint8_t*>(p), PixelMemoryDeleter{static_cast<size_t>(total), nullptr});
  } else {
    pixels_ = std::unique_ptr<uint8_t[], PixelMemoryDeleter>(
        static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1)), PixelMemoryDeleter{0, nullptr});
  }
  if (!pixels_) return err::kOutOfMemory;
  kind_ = pixelKind;
  width_ = width;
  height_ = height;
  rowBytes_ = rowBytes;
  bottomUp_ = bottomUp;
  record_.pixelKind = pixelKind;
  record_.headerSize = 40;
  record_.width = width;
  record_.height = height;
  record_.planes = 1;
  record_.bitCount = static_cast<uint16_t>(bits);
  record_.imageSize = total <= UINT32_MAX ? static_cast<uint32_t>(total) : 0;
  return rc::kOk;
}

ResultCode ImageBuffer::AdoptMapping(uint32_t pixelKind, uint32_t width, uint32_t height, uint8_t* mapping,
                                     size_t mappedBytes, size_t offset) {
  const uint32_t bits = BitsPerPixel(pixelKind);
  if (!mapping || bits == 0 || width == 0 || height == 0) return err::kBadImageDescription;
  const uint64_t rowBytes = (uint64_t(width) * bits + 31) / 32 * 4;
  if (rowBytes > 0x7FFFFFFF || offset > mappedBytes || rowBytes * height > mappedBytes - offset)
    return err::kBadImageDescription;
  pixels_ = std::unique_ptr<uint8_t[], PixelMemoryDeleter>(mapping + offset, PixelMemoryDeleter{mappedBytes, mapping});
  kind_ = pixelKind;
  width_ = width;
  height_ = height;
  rowBytes_ = rowBytes;
  bottomUp_ = false;
  record_.pixelKind = pixelKind;
  record_.headerSize = 40;
  record_.width = width;
  record_.height = height;
  record_.planes = 1;
  record_.bitCount = static_cast<uint16_t>(bits);
  const uint64_t total = rowBytes * height;
  record_.imageSize = total <= UINT32_MAX ? static_cast<uint32_t>(total) : 0;
  return rc::kOk;
}

ResultCode ImageBuffer::AllocateDescribed(bool bottomUp) {
  return Allocate(record_.pixelKind, record_.width, record_.height, bottomUp);
}

void ImageBuffer::TakePixels(ImageBuffer& other) {
  if (&other == this) return;
  pixels_ = std::move(other.pixels_);
  kind_ = other.kind_;
  width_ = other.width_;
  height_ = other.height_;
  rowBytes_ = other.rowBytes_;
  bottomUp_ = other.bottomUp_;
  other.kind_ = other.width_ = other.height_ = 0;
  other.rowBytes_ = 0;
  other.bottomUp_ = false;
  record_.pixelKind = kind_;
  record_.width = width_;
  record_.height = height_;
  record_.bitCount = static_cast<uint16_t>(BitsPerPixel(kind_));
  uint64_t total = rowBytes_ * height_;
  record_.imageSize = total <= UINT32_MAX ? static_cast<uint32_t>(total) : 0;
}

uint8_t* ImageBuffer::Row(uint32_t y) {
  if (!pixels_ || y >= height_) return nullptr;
  uint64_t memoryRow = bottomUp_ ? height_ - 1 - y : y;
  return pixels_.get() + memoryRow * rowBytes_;
}

const uint8_t* ImageBuffer::Row(uint32_t y) const { return const_cast<ImageBuffer*>(this)->Row(y); }

ResultCode ImageBuffer::Access::Lock(const PixelRect* rect, uint32_t mode, PixelLock* lock) {
  (void)mode;  // memory is always readable and writable
  if (!rect || !lock) return rc::kInvalidArgument;
  if (!owner_.pixels_) return err::kNoPixels;
  if (rect->x0 >= rect->x1 || rect->y0 >= rect->y1 || rect->x1 > owner_.width_ || rect->y1 > owner_.height_)
    return err::kRectOutsideImage;
  uint64_t bitOffset = uint64_t(rect->x0) * BitsPerPixel(owner_.kind_);
  if (bitOffset % 8) return err::kRectOutsideImage;  // bilevel rectangles start on a byte
  std::memset(lock->host, 0, sizeof lock->host);
  uint64_t id = ++locks;
  std::memcpy(lock->host, &id, sizeof id);
  lock->rowStride = static_cast<int32_t>(owner_.rowStride());
  lock->firstRow = owner_.Row(rect->y0) + bitOffset / 8;
  ++open;
  return rc::kOk;
}

ResultCode ImageBuffer::Access::Unlock(PixelLock* lock) {
  if (!lock) return rc::kInvalidArgument;
  --open;
  return rc::kOk;
}

}  // namespace host
