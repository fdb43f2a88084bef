#include "host/image_buffer.h"

#include <sys/mman.h>

#include <algorithm>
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
  ForgetBand();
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

namespace {

using PixelMemory = std::unique_ptr<uint8_t[], PixelMemoryDeleter>;

// Zeroed pixel memory of total bytes (below 2^40), or null.
PixelMemory NewPixelMemory(uint64_t total) {
  if (total >= kMappedFrom) {
    void* p = ::mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, static_cast<size_t>(total), MADV_HUGEPAGE);  // a hint: without it the pages are small
#endif
    return PixelMemory(static_cast<uint8_t*>(p), PixelMemoryDeleter{static_cast<size_t>(total), nullptr});
  }
  return PixelMemory(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1)), PixelMemoryDeleter{0, nullptr});
}

// Bytes of a band's window to begin with: large enough for writes of a few
// hundred kilobytes, small enough to stay in the processor's cache.
constexpr uint64_t kBandBytes = uint64_t(512) << 10;

}  // namespace

ResultCode ImageBuffer::AllocateRows(uint32_t pixelKind, uint32_t width, uint32_t height, bool bottomUp,
                                     uint64_t memoryRows) {
  uint32_t bits = BitsPerPixel(pixelKind);
  if (bits == 0 || width == 0 || height == 0) return err::kBadImageDescription;
  // Rows padded to 4 bytes; the stride must fit PixelLock's 32-bit field.
  uint64_t rowBytes = (uint64_t(width) * bits + 31) / 32 * 4;
  if (rowBytes > 0x7FFFFFFF) return err::kBadImageDescription;
  uint64_t total = rowBytes * height;  // both below 2^32: no overflow
  if (total > (uint64_t(1) << 40)) return err::kOutOfMemory;
  pixels_.reset();
  kind_ = width_ = height_ = 0;
  ForgetBand();
  pixels_ = NewPixelMemory(memoryRows && memoryRows < height ? rowBytes * memoryRows : total);
  if (!pixels_) return err::kOutOfMemory;
  SetShape(pixelKind, width, height, rowBytes, bottomUp);
  return rc::kOk;
}

void ImageBuffer::SetShape(uint32_t pixelKind, uint32_t width, uint32_t height, uint64_t rowBytes, bool bottomUp) {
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
  record_.bitCount = static_cast<uint16_t>(BitsPerPixel(pixelKind));
  const uint64_t total = rowBytes * height;
  record_.imageSize = total <= UINT32_MAX ? static_cast<uint32_t>(total) : 0;
}

void ImageBuffer::ForgetBand() {
  sink_ = nullptr;
  bandTop_ = bandRows_ = bandLocked_ = bandRowStart_ = bandLastX_ = 0;
  bandAbandoned_ = sinkFailed_ = false;
}

ResultCode ImageBuffer::AdoptMapping(uint32_t pixelKind, uint32_t width, uint32_t height, uint8_t* mapping,
                                     size_t mappedBytes, size_t offset) {
  const uint32_t bits = BitsPerPixel(pixelKind);
  if (!mapping || bits == 0 || width == 0 || height == 0) return err::kBadImageDescription;
  const uint64_t rowBytes = (uint64_t(width) * bits + 31) / 32 * 4;
  if (rowBytes > 0x7FFFFFFF || offset > mappedBytes || rowBytes * height > mappedBytes - offset)
    return err::kBadImageDescription;
  pixels_ = std::unique_ptr<uint8_t[], PixelMemoryDeleter>(mapping + offset, PixelMemoryDeleter{mappedBytes, mapping});
  ForgetBand();
  SetShape(pixelKind, width, height, rowBytes, false);
  return rc::kOk;
}

ResultCode ImageBuffer::AllocateBand(RowSink* sink) {
  if (!sink) return rc::kInvalidArgument;
  const uint32_t kind = record_.pixelKind, width = record_.width, height = record_.height;
  const uint32_t bits = BitsPerPixel(kind);
  if (bits == 0 || width == 0 || height == 0) return err::kBadImageDescription;
  const uint64_t rowBytes = (uint64_t(width) * bits + 31) / 32 * 4;
  if (rowBytes > 0x7FFFFFFF) return err::kBadImageDescription;
  uint64_t rows = kBandBytes / rowBytes;
  if (rows == 0) rows = 1;
  if (rows > height) rows = height;
  // The record describes the page; the memory is the window's.
  ResultCode r = AllocateRows(kind, width, height, false, rows);
  if (rc::IsFailure(r)) return r;
  sink_ = sink;
  bandRows_ = static_cast<uint32_t>(rows);
  return rc::kOk;
}

bool ImageBuffer::Flush(uint32_t end) {
  if (end > bandTop_ && !sinkFailed_ && !sink_->Rows(*this, bandTop_, end - bandTop_)) sinkFailed_ = true;
  return !sinkFailed_;
}

ResultCode ImageBuffer::LockBand(const PixelRect& rect) {
  if (bandAbandoned_) return err::kRowsWrittenOut;
  if (rect.y0 < bandTop_) {
    bandAbandoned_ = true;
    return err::kRowsWrittenOut;
  }
  // Chunks come in rows: strips one below the other, tiles left to right
  // along a row of tiles, a row at a time or whole. The rows above the
  // current row of chunks are done. A lock begins a new row of chunks when
  // it lies below every row locked so far and spans the page, or starts at
  // its left edge after a lock further right (the first tile of the next
  // row of tiles).
  const bool fullWidth = rect.x0 == 0 && rect.x1 == width_;
  if (rect.y0 >= bandLocked_ && (fullWidth || bandLocked_ == 0 || (rect.x0 == 0 && bandLastX_ > 0)))
    bandRowStart_ = rect.y0;
  bandLastX_ = rect.x0;
  if (rect.y1 - bandTop_ > bandRows_) {
    // Another open lock holds memory that a moved window would not.
    if (access_.open > 0) {
      bandAbandoned_ = true;
      return err::kRowsWrittenOut;
    }
    ResultCode r = MoveBand(bandRowStart_, rect.y1);
    if (rc::IsFailure(r)) return r;
  }
  if (rect.y1 > bandLocked_) bandLocked_ = rect.y1;
  return rc::kOk;
}

ResultCode ImageBuffer::MoveBand(uint32_t y0, uint32_t y1) {
  if (!Flush(y0)) return err::kImageWriteFailed;
  // Rows from y0 to the last one locked may hold pixels and move to the
  // front; the rest of the window was never written or is cleared.
  const uint64_t keep = bandLocked_ > y0 ? bandLocked_ - y0 : 0;
  const uint64_t dirty = bandLocked_ > bandTop_ ? bandLocked_ - bandTop_ : 0;
  if (y1 - y0 > bandRows_) {
    uint64_t rows = std::max<uint64_t>(y1 - y0, uint64_t(bandRows_) * 2);
    rows = std::min<uint64_t>(rows, height_ - y0);
    PixelMemory grown = NewPixelMemory(rows * rowBytes_);
    if (!grown) return err::kOutOfMemory;
    if (keep) std::memcpy(grown.get(), pixels_.get() + (y0 - bandTop_) * rowBytes_, keep * rowBytes_);
    pixels_ = std::move(grown);
    bandRows_ = static_cast<uint32_t>(rows);
  } else {
    if (keep) std::memmove(pixels_.get(), pixels_.get() + (y0 - bandTop_) * rowBytes_, keep * rowBytes_);
    const uint64_t clearTo = std::min<uint64_t>(dirty, bandRows_);
    if (clearTo > keep) std::memset(pixels_.get() + keep * rowBytes_, 0, (clearTo - keep) * rowBytes_);
  }
  bandTop_ = y0;
  return rc::kOk;
}

ResultCode ImageBuffer::FinishBand() {
  if (!sink_) return err::kNoPixels;
  if (bandAbandoned_) return err::kRowsWrittenOut;
  // The window's rows, then rows the module never reached, as zeroes.
  uint32_t end = std::min<uint64_t>(uint64_t(bandTop_) + bandRows_, height_);
  if (!Flush(end)) return err::kImageWriteFailed;
  if (end < height_) {
    const uint64_t dirty = bandLocked_ > bandTop_ ? std::min<uint64_t>(bandLocked_ - bandTop_, bandRows_) : 0;
    if (dirty) std::memset(pixels_.get(), 0, dirty * rowBytes_);
    for (bandTop_ = end; bandTop_ < height_; bandTop_ = end) {
      end = std::min<uint64_t>(uint64_t(bandTop_) + bandRows_, height_);
      if (!Flush(end)) return err::kImageWriteFailed;
    }
  }
  bandLocked_ = 0;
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
  if (sink_)
    return y >= bandTop_ && y - bandTop_ < bandRows_ ? pixels_.get() + uint64_t(y - bandTop_) * rowBytes_ : nullptr;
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
  if (owner_.sink_) {
    ResultCode r = owner_.LockBand(*rect);
    if (rc::IsFailure(r)) return r;
  }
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
