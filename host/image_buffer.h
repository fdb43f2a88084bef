// A host image: the HostImage record, its PropertyList and a
// PixelAccess over host memory. Rows are padded to 4 bytes as in a bitmap;
// memory is top-down or bottom-up (then PixelLock.rowStride is negative and
// row 0 lies at the end of the block).
//
// Pixel layouts per kind: 1 bilevel 1 bpp (first pixel in the
// most significant bit), 2 8-bit index, 3 8-bit grey, 4 grey+alpha, 5 BGR,
// 6 BGRA.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/host_abi.h"

namespace host {

// Rows of an image that one thread fills from the top while another hands
// them on: the filler publishes how many rows are complete (or a failure),
// the reader waits for the row it needs.
class RowGate {
 public:
  // Rows 0 .. rows - 1 are complete (release: their bytes are visible to a
  // reader that saw the count).
  void Publish(uint32_t rows) {
    ready_.store(rows, std::memory_order_release);
    ready_.notify_all();
  }
  // The filling failed with code (negative); waiting readers are woken.
  void Fail(ResultCode code) {
    failure_.store(int32_t(code), std::memory_order_release);
    ready_.fetch_add(0x80000000u, std::memory_order_release);  // a change the waiters see
    ready_.notify_all();
  }
  // Waits until row is complete: 0, or the failure code.
  int32_t WaitFor(uint32_t row) const {
    for (;;) {
      const int32_t f = failure_.load(std::memory_order_acquire);
      if (f < 0) return f;
      const uint32_t have = ready_.load(std::memory_order_acquire);
      if (have > row) return 0;
      ready_.wait(have, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<uint32_t> ready_{0};
  std::atomic<int32_t> failure_{0};
};

// Pixel memory the host takes for one page at most unless told otherwise:
// sizes come from files, and a damaged one must not make the host try 20 GiB.
constexpr uint64_t kDefaultPixelLimit = uint64_t(1) << 30;

// Bits per pixel of a pixel kind, 0 for an unknown kind.
uint32_t BitsPerPixel(uint32_t pixelKind);

class ImageBuffer;

// Takes the rows of a banded image (ImageBuffer::AllocateBand) as they are
// done.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Rows [first, first + count), in order and each once; image.Row(y) gives
  // them while the call lasts. false: they could not be written.
  virtual bool Rows(const ImageBuffer& image, uint32_t first, uint32_t count) = 0;
};

// Pixel memory is zeroed memory that the system hands out without a pass that
// writes it: calloc, or for large pages a mapping of its own in huge pages
// where the system has them (2 MiB faulted in at once, not 512 pages of 4 KiB).
struct PixelMemoryDeleter {
  size_t mapped = 0;           // bytes of the mapping; 0: calloc'd
  uint8_t* mapping = nullptr;  // its start, when the pixels begin inside it
  void operator()(uint8_t* p) const;
};

class ImageBuffer {
 public:
  ImageBuffer();
  ~ImageBuffer();
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

  // The record handed to the module; its properties and pixelAccess point here.
  HostImage* record() { return &record_; }
  const HostImage& image() const { return record_; }
  PropertyList& properties() { return properties_; }
  const PropertyList& properties() const { return properties_; }

  // Forgets the page: releases the pixels, clears the properties (their memory
  // is kept for the next page) and zeroes the record except its two pointers.
  void Reset();

  // Sets kind and size and allocates zeroed pixel memory for them.
  ResultCode Allocate(uint32_t pixelKind, uint32_t width, uint32_t height, bool bottomUp = false) {
    return AllocateRows(pixelKind, width, height, bottomUp, 0);
  }
  // Allocates for the kind and size that page information wrote into the record.
  ResultCode AllocateDescribed(bool bottomUp = false);
  // Takes over a mapping of mappedBytes at mapping (released with munmap) whose
  // bytes from offset on are the pixels of kind and size, rows padded to 4
  // bytes as Allocate makes them, top-down.
  ResultCode AdoptMapping(uint32_t pixelKind, uint32_t width, uint32_t height, uint8_t* mapping, size_t mappedBytes,
                          size_t offset);

  // A band instead of the whole page, for the kind and size that page
  // information wrote into the record, top-down: memory holds a window of
  // rows that moves down the page as the module locks rows further on, and
  // the rows above the current row of chunks (strips, or tiles side by side)
  // go to the sink, done. The window grows to what a row of chunks covers (a
  // whole page in one lock takes a whole page). A lock of rows that already
  // went out, or one that would move the window while another lock is open,
  // is refused with err::kRowsWrittenOut and the band is abandoned: the page
  // cannot be streamed, the caller loads it again whole. Rows enter the
  // window zeroed, so rows the module never writes go out as zeroes, as in a
  // whole page.
  ResultCode AllocateBand(RowSink* sink);
  // Hands the rows still held, and the rows never reached, to the sink.
  // err::kImageWriteFailed when the sink refused rows (now or during the
  // load), err::kRowsWrittenOut when the band was abandoned.
  ResultCode FinishBand();
  // Gives up the band (the caller found that its rows cannot stand).
  void AbandonBand() { bandAbandoned_ = true; }
  bool banded() const { return sink_ != nullptr; }
  bool bandAbandoned() const { return bandAbandoned_; }

  bool hasPixels() const { return pixels_ != nullptr; }
  // Kind and size the pixel memory was allocated for (0 without pixels).
  uint32_t pixelKind() const { return kind_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  bool bottomUp() const { return bottomUp_; }
  // Bytes from one row to the next (negative when bottom-up).
  int64_t rowStride() const { return bottomUp_ ? -int64_t(rowBytes_) : int64_t(rowBytes_); }
  // Bytes of one row including padding.
  uint64_t rowBytes() const { return rowBytes_; }
  // Null for a row outside the image (or, banded, outside the window).
  uint8_t* Row(uint32_t y);
  const uint8_t* Row(uint32_t y) const;
  // Bytes of pixel memory that Allocate would take for the kind and size (0
  // for an unknown kind or an empty size); computed in 64 bits.
  static uint64_t PixelBytes(uint32_t pixelKind, uint32_t width, uint32_t height);

  // Takes over the pixel memory, kind, size and row order of other, which is
  // left without pixels. The record's kind, size, bit count and image size
  // follow; properties and colour table stay. Quarter turns use it to swap
  // width and height.
  void TakePixels(ImageBuffer& other);

  // Locks seen and locks not yet unlocked, for tests.
  uint64_t lockCount() const { return access_.locks; }
  int64_t openLocks() const { return access_.open; }

 private:
  class Access final : public PixelAccess {
   public:
    explicit Access(ImageBuffer& owner) : owner_(owner) {}
    int64_t Reserved0() override { return -1; }
    int64_t Reserved1() override { return -1; }
    int64_t Reserved2() override { return -1; }
    int64_t Reserved3() override { return -1; }
    int64_t Reserved4() override { return -1; }
    int64_t Reserved5() override { return -1; }
    int64_t Reserved6() override { return -1; }
    int64_t Reserved7() override { return -1; }
    ResultCode Lock(const PixelRect* rect, uint32_t mode, PixelLock* lock) override;
    ResultCode Unlock(PixelLock* lock) override;
    uint64_t locks = 0;
    int64_t open = 0;

   private:
    ImageBuffer& owner_;
  };

  HostImage record_;
  PropertyList properties_;
  Access access_;
  std::unique_ptr<uint8_t[], PixelMemoryDeleter> pixels_;
  // What the memory was allocated for; Lock checks against these, not against
  // the record, which the module writes.
  uint32_t kind_ = 0, width_ = 0, height_ = 0;
  uint64_t rowBytes_ = 0;
  bool bottomUp_ = false;
  // memoryRows (when not 0 and below height): memory for that many rows
  // only, a band's window.
  ResultCode AllocateRows(uint32_t pixelKind, uint32_t width, uint32_t height, bool bottomUp, uint64_t memoryRows);
  // Kind, size and row order of the memory, and the record's description of them.
  void SetShape(uint32_t pixelKind, uint32_t width, uint32_t height, uint64_t rowBytes, bool bottomUp);
  void ForgetBand();
  // Band mode: rows [bandTop_, bandTop_ + bandRows_) are in memory.
  ResultCode LockBand(const PixelRect& rect);
  ResultCode MoveBand(uint32_t y0, uint32_t y1);
  bool Flush(uint32_t end);
  RowSink* sink_ = nullptr;
  uint32_t bandTop_ = 0, bandRows_ = 0;
  uint32_t bandLocked_ = 0;    // end of the lowest rows locked so far
  uint32_t bandRowStart_ = 0;  // first row of the current row of chunks
  uint32_t bandLastX_ = 0;     // left edge of the last lock
  bool bandAbandoned_ = false, sinkFailed_ = false;
};

}  // namespace host
