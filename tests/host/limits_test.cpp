// Memory and work spent on small files that claim much: huge pages, huge
// counts of strips, tiles, tag values and entries, byte counts past the end,
// decompression bombs, long, deep and looping directory chains. Each file is
// probed, counted, described and every page loaded through the operation
// tables, as a host does, into a host image that takes any size (its rows are
// scratch memory mapped on demand). The runtime's allocator records the
// module's peak; where the C library's allocator can be watched (builds
// without the address sanitizer), so is everything the codec libraries take
// for themselves. Each case states its bound.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/document.h"
#include "host/format_module.h"
#include "host/host_errors.h"
#include "host/image_buffer.h"
#include "host/memory_stream.h"
#include "platform/runtime.h"
#include "run_tool.h"
#include "tiff_bytes.h"

// ---------------------------------------------------------------------------
// The C library's allocations, counted in this process (libjpeg, libwebp and
// libdeflate allocate with malloc, not through the runtime).
// Sanitizers bring allocators of their own: then only the runtime's counts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LIMITS_WATCH_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LIMITS_WATCH_MALLOC 0
#endif
#endif
#ifndef LIMITS_WATCH_MALLOC
#define LIMITS_WATCH_MALLOC 1
#endif

namespace {
std::atomic<int64_t> mallocLive{0};
std::atomic<int64_t> mallocPeak{0};
}  // namespace

#if LIMITS_WATCH_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
void Note(void* p, int sign) {
  if (!p) return;
  const int64_t now =
      mallocLive.fetch_add(sign * int64_t(malloc_usable_size(p))) + sign * int64_t(malloc_usable_size(p));
  int64_t peak = mallocPeak.load(std::memory_order_relaxed);
  while (now > peak && !mallocPeak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Note(p, 1);
  return p;
}
void* calloc(size_t n, size_t s) {
  void* p = __libc_calloc(n, s);
  Note(p, 1);
  return p;
}
void* realloc(void* old, size_t n) {
  if (old) Note(old, -1);
  void* p = __libc_realloc(old, n);
  if (p)
    Note(p, 1);
  else if (old && n)
    Note(old, 1);  // the old block stays
  return p;
}
void free(void* p) {
  Note(p, -1);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  Note(p, 1);
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

using oracle::Long;
using oracle::Pointing;
using oracle::RawEntry;
using oracle::Short;
using oracle::TiffBytes;

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// A stream over the file's bytes that counts what the module reads.
class CountingStream final : public host::Stream {
 public:
  explicit CountingStream(const std::vector<uint8_t>& bytes) : inner_(bytes, false) {}
  int64_t Position() override { return inner_.Position(); }
  int64_t Size() override { return inner_.Size(); }
  int64_t Seek(uint32_t origin, int64_t offset) override { return inner_.Seek(origin, offset); }
  int64_t Read(void* buffer, uint32_t count) override {
    read += count;
    return inner_.Read(buffer, count);
  }
  int64_t Write(const void* buffer, uint32_t count) override { return inner_.Write(buffer, count); }
  int64_t ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) override {
    read += count;
    return inner_.ReadAt(buffer, count, origin, offset);
  }
  uint64_t read = 0;

 private:
  host::MemoryStream inner_;
};

// Pixel access of a page of any size: every lock gets rows of scratch memory,
// mapped without reserving it, so that only the rows really written take
// memory. Counts the rows handed out.
class SinkAccess final : public PixelAccess {
 public:
  ~SinkAccess() {
    if (map_) ::munmap(map_, mapped_);
  }
  void SetPage(uint32_t width, uint32_t bitCount) {
    rowBytes_ = (uint64_t(width) * bitCount + 31) / 32 * 4;
    bitCount_ = bitCount;
  }
  int64_t Reserved0() override { return -1; }
  int64_t Reserved1() override { return -1; }
  int64_t Reserved2() override { return -1; }
  int64_t Reserved3() override { return -1; }
  int64_t Reserved4() override { return -1; }
  int64_t Reserved5() override { return -1; }
  int64_t Reserved6() override { return -1; }
  int64_t Reserved7() override { return -1; }
  ResultCode Lock(const PixelRect* rect, uint32_t, PixelLock* lock) override {
    if (!rect || !lock || rect->y1 <= rect->y0 || rowBytes_ == 0 || rowBytes_ > 0x7FFFFFFF) return rc::kInvalidArgument;
    const uint64_t bytes = rowBytes_ * (rect->y1 - rect->y0);
    if (bytes > mapped_) {
      if (map_) ::munmap(map_, mapped_);
      map_ = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (map_ == MAP_FAILED) {
        map_ = nullptr;
        mapped_ = 0;
        return host::err::kOutOfMemory;
      }
      mapped_ = bytes;
    }
    rows += rect->y1 - rect->y0;
    lock->rowStride = int32_t(rowBytes_);
    lock->firstRow = static_cast<uint8_t*>(map_) + uint64_t(rect->x0) * bitCount_ / 8;
    return rc::kOk;
  }
  ResultCode Unlock(PixelLock*) override { return rc::kOk; }
  uint64_t rows = 0;

 private:
  void* map_ = nullptr;
  uint64_t mapped_ = 0, rowBytes_ = 0;
  uint32_t bitCount_ = 0;
};

// Counts the rows the loads worked through: the decoding loops tick twice a row.
class CountingProgress final : public DCallback {
 public:
  uint32_t Tick(uint32_t units) override {
    ticks += units;
    return 1;
  }
  uint64_t ticks = 0;
};

struct Outcome {
  uint32_t tiffProbe = 4, dngProbe = 4;
  ResultCode count = 0;
  uint32_t pages = 0;
  std::vector<ResultCode> info, load;
  uint64_t rows = 0;        // rows the loads locked
  uint64_t pixelBytes = 0;  // bytes of the pages' pixels (as a host holds them)
  uint64_t modulePeak = 0;  // beyond what was live before, through the runtime
  uint64_t largest = 0;     // largest single request through the runtime
  int64_t mallocPeak = -1;  // beyond what was live before, from the C library; -1: not watched
  uint64_t bytesRead = 0;
  uint64_t ticks = 0;  // progress units the loads ticked
};

// The pages loaded of a long chain: enough to show that loading stays bounded.
constexpr uint32_t kPagesLoaded = 64;

class LimitsTest : public ::testing::Test {
 protected:
  // A failure here would only skip the tests (gtest skips a suite whose set-up
  // failed), so the load's failure is kept for SetUp to fail each test with.
  static void SetUpTestSuite() {
    if (host::FormatModule::Load({}, module_, &loadError_) != rc::kOk && loadError_.empty())
      loadError_ = "the module did not load";
  }
  static void TearDownTestSuite() { module_.reset(); }
  void SetUp() override { ASSERT_TRUE(module_) << loadError_; }
  static std::string loadError_;

  static Outcome Run(const std::vector<uint8_t>& bytes) {
    Outcome o;
    CountingStream stream(bytes);
    host::ImageBuffer image;  // the record and its properties; pixels come from the sink
    SinkAccess sink;
    CountingProgress progress;
    MKStats before;
    MKGetStats(&before);
    MKResetPeak();
    const int64_t mallocBefore = mallocLive.load();
    mallocPeak.store(mallocBefore);

    const FormatOperations& tiff = module_->operations(host::format::kTiff);
    const FormatOperations& dng = module_->operations(host::format::kDng);
    stream.Seek(0, 0);
    o.tiffProbe = tiff.probe(&stream);
    stream.Seek(0, 0);
    o.dngProbe = dng.probe(&stream);
    stream.Seek(0, 0);
    const FormatOperations& ops = o.dngProbe <= o.tiffProbe ? dng : tiff;
    void* instance = nullptr;
    if (ops.createInstance(0, &instance) == rc::kOk && instance) {
      o.count = ops.getPageCount(instance, &stream, &o.pages);
      for (uint32_t p = 0; p < o.pages && p < kPagesLoaded; ++p) {
        image.Reset();
        o.info.push_back(ops.getPageInfo(instance, int32_t(p), &stream, image.record()));
        HostImage* rec = image.record();
        uint32_t bits = host::BitsPerPixel(rec->pixelKind);
        if (rc::IsFailure(o.info.back()) || bits == 0 || rec->width == 0 || rec->height == 0) {
          o.load.push_back(o.info.back());
          continue;
        }
        o.pixelBytes += host::ImageBuffer::PixelBytes(rec->pixelKind, rec->width, rec->height);
        sink.SetPage(rec->width, bits);
        rec->pixelAccess = &sink;
        OperationList followUps{nullptr, 0, 0};
        o.load.push_back(ops.loadPage(instance, int32_t(p), &stream, rec, &followUps, &progress));
        MKfree(followUps.elements);
        image.Reset();
      }
      ops.destroyInstance(instance);
    }
    MKStats after;
    MKGetStats(&after);
    o.modulePeak = after.peakBytes - before.liveBytes;
    o.largest = after.largestRequest;
    if (LIMITS_WATCH_MALLOC) o.mallocPeak = mallocPeak.load() - mallocBefore;
    o.bytesRead = stream.read;
    o.rows = sink.rows;
    o.ticks = progress.ticks;
    return o;
  }

  static std::unique_ptr<host::FormatModule> module_;
};
std::unique_ptr<host::FormatModule> LimitsTest::module_;
std::string LimitsTest::loadError_;

// ---------------------------------------------------------------------------
// Files. Small pages are written by libtiff and then made to claim more by
// rewriting entries of their first directory in place.

struct Page {
  uint32_t width = 64, height = 64, rowsPerStrip = 0;  // 0: one strip
  uint16_t samples = 1, bits = 8, photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
  uint32_t tile = 0;  // tile width and length; 0: strips
  uint8_t fill = 0;   // every sample byte
};

std::vector<uint8_t> WriteWithLibtiff(const Page& p) {
  const std::string path = testtool::TempPath("limits.tif");
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
  if (p.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (p.compression == COMPRESSION_WEBP) TIFFSetField(t, TIFFTAG_WEBP_LOSSLESS, 1);
  const uint64_t rowBytes = (uint64_t(p.width) * p.samples * p.bits + 7) / 8;
  bool ok = true;
  if (p.tile) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, p.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, p.tile);
    std::vector<uint8_t> tile(TIFFTileSize(t), p.fill);
    for (uint32_t i = 0; i < TIFFNumberOfTiles(t) && ok; ++i)
      ok = TIFFWriteEncodedTile(t, i, tile.data(), tile.size()) >= 0;
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip ? p.rowsPerStrip : p.height);
    std::vector<uint8_t> row(rowBytes, p.fill);
    for (uint32_t y = 0; y < p.height && ok; ++y) ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  }
  TIFFClose(t);
  std::string s = testtool::Slurp(path);
  std::remove(path.c_str());
  if (!ok) return {};
  return std::vector<uint8_t>(s.begin(), s.end());
}

uint32_t Get32(const std::vector<uint8_t>& b, uint32_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint32_t Get16(const std::vector<uint8_t>& b, uint32_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// Rewrites the entry with `tag` of the first directory of a little-endian
// file: its type, count and value field. False when there is no such entry.
bool Patch(std::vector<uint8_t>& b, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  if (b.size() < 8 || b[0] != 'I') return false;
  const uint32_t ifd = Get32(b, 4);
  if (ifd + 2 > b.size()) return false;
  for (uint32_t i = 0, n = Get16(b, ifd); i < n; ++i) {
    const uint32_t at = ifd + 2 + 12 * i;
    if (at + 12 > b.size()) return false;
    if (Get16(b, at) != tag) continue;
    Put16(b, at + 2, type);
    Put32(b, at + 4, count);
    Put32(b, at + 8, value);
    return true;
  }
  return false;
}
// One LONG value.
bool PatchLong(std::vector<uint8_t>& b, uint16_t tag, uint32_t value) { return Patch(b, tag, 4, 1, value); }

// A page written small that claims width x height in one strip (or its tiles).
std::vector<uint8_t> Claiming(Page p, uint32_t width, uint32_t height) {
  std::vector<uint8_t> b = WriteWithLibtiff(p);
  bool ok = !b.empty() && PatchLong(b, TIFFTAG_IMAGEWIDTH, width) && PatchLong(b, TIFFTAG_IMAGELENGTH, height);
  if (ok && !p.tile) ok = PatchLong(b, TIFFTAG_ROWSPERSTRIP, height);
  return ok ? b : std::vector<uint8_t>{};
}

Page Grey(uint16_t compression) {
  Page p;
  p.compression = compression;
  return p;
}
Page Rgb(uint16_t compression) {
  Page p;
  p.samples = 3;
  p.photometric = PHOTOMETRIC_RGB;
  p.compression = compression;
  return p;
}
Page Bilevel(uint16_t compression) {
  Page p;
  p.bits = 1;
  p.photometric = PHOTOMETRIC_MINISWHITE;
  p.compression = compression;
  return p;
}

// A page of width x height whose pixels are all zero, written by libtiff in
// one strip and then made to claim only 64 x 64: the strip decompresses to
// far more than the page holds.
std::vector<uint8_t> Bomb(uint16_t compression, uint32_t width, uint32_t height) {
  Page p = Grey(compression);
  p.width = width;
  p.height = height;
  std::vector<uint8_t> b = WriteWithLibtiff(p);
  bool ok = !b.empty() && PatchLong(b, TIFFTAG_IMAGEWIDTH, 64) && PatchLong(b, TIFFTAG_IMAGELENGTH, 64) &&
            PatchLong(b, TIFFTAG_ROWSPERSTRIP, 64);
  return ok ? b : std::vector<uint8_t>{};
}

// 8 x 8 grey page whose entry `tag` claims count values of `type` at the
// end of the file, where there are none.
std::vector<uint8_t> HugeCount(uint16_t tag, uint16_t type, uint32_t count, std::vector<RawEntry> extra = {}) {
  TiffBytes t;
  extra.push_back(Pointing(tag, type, count, 0));
  uint32_t ifd = t.AddPage(8, 8, extra);
  t.SetFirst(ifd);
  const uint32_t at = t.EntryAt(ifd, tag);
  t.Put32(at + 8, t.Size() - 4);  // four bytes before the end
  return t.Bytes();
}

// Directories with no entries, each the next of the one before: the longest
// chain a file of this size can hold.
std::vector<uint8_t> EmptyChain(uint32_t n, bool loop) {
  TiffBytes t;
  std::vector<uint8_t>& b = t.Bytes();
  const uint32_t first = 8;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t next = i + 1 < n ? first + 6 * (i + 1) : (loop ? first : 0);
    b.insert(b.end(), {0, 0, uint8_t(next), uint8_t(next >> 8), uint8_t(next >> 16), uint8_t(next >> 24)});
  }
  t.SetFirst(first);
  return b;
}

// n small pages, each the SubIFD of the one before (nesting n deep); with
// loop, the deepest points back at the first.
std::vector<uint8_t> DeepSubIfds(uint32_t n, bool loop) {
  TiffBytes t;
  std::vector<uint32_t> at(n);
  for (uint32_t i = 0; i < n; ++i) at[i] = t.AddPage(4, 4, {Long(330, {0}, 13)});
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t target = i + 1 < n ? at[i + 1] : (loop ? at[0] : 0);
    t.Put32(t.EntryAt(at[i], 330) + 8, target);
  }
  t.SetFirst(at[0]);
  return t.Bytes();
}

// A page of width 1 and `strips` rows, one strip per row, every strip
// claiming the whole file from its start: overlapping strips that read the
// same bytes over and over.
std::vector<uint8_t> OverlappingStrips(uint16_t compression, uint32_t strips) {
  TiffBytes t;
  std::vector<uint32_t> zeros(strips, 0);
  uint32_t ifd = t.AddIfd({Long(256, {1}), Long(257, {strips}), Short(258, {8}), Short(259, {compression}),
                           Short(262, {1}), Long(273, zeros), Short(277, {1}), Long(278, {1}), Long(279, zeros)});
  t.SetFirst(ifd);
  const uint32_t size = t.Size();
  std::vector<uint8_t>& b = t.Bytes();
  const uint32_t counts = Get32(b, t.EntryAt(ifd, 279) + 8);
  const uint32_t offsets = Get32(b, t.EntryAt(ifd, 273) + 8);
  for (uint32_t i = 0; i < strips; ++i) {
    Put32(b, offsets + 4 * i, 8);
    Put32(b, counts + 4 * i, size - 8);
  }
  return b;
}

// A page written small in one strip, made `copies` times as tall: every
// strip is that one strip, and claims every byte from it to the end of the
// file, which `padding` bytes lengthen.
std::vector<uint8_t> SharedStrip(std::vector<uint8_t> b, uint32_t copies, uint32_t padding) {
  if (b.size() < 8) return {};
  const uint32_t ifd = Get32(b, 4);
  uint32_t height = 0, offset = 0;
  for (uint32_t i = 0, n = Get16(b, ifd); i < n; ++i) {
    const uint32_t at = ifd + 2 + 12 * i;
    const uint32_t type = Get16(b, at + 2);
    const uint32_t value = type == 3 ? Get16(b, at + 8) : Get32(b, at + 8);
    if (Get16(b, at) == TIFFTAG_IMAGELENGTH) height = value;
    if (Get16(b, at) == TIFFTAG_STRIPOFFSETS) offset = value;
  }
  if (!height || !offset) return {};
  while (b.size() % 4) b.push_back(0);
  const uint32_t offsets = uint32_t(b.size()), counts = offsets + 4 * copies;
  const uint32_t end = counts + 4 * copies + padding;
  b.resize(end);
  for (uint32_t i = 0; i < copies; ++i) {
    Put32(b, offsets + 4 * i, offset);
    Put32(b, counts + 4 * i, end - offset);
  }
  const bool ok = PatchLong(b, TIFFTAG_IMAGELENGTH, height * copies) && PatchLong(b, TIFFTAG_ROWSPERSTRIP, height) &&
                  Patch(b, TIFFTAG_STRIPOFFSETS, 4, copies, offsets) &&
                  Patch(b, TIFFTAG_STRIPBYTECOUNTS, 4, copies, counts);
  return ok ? b : std::vector<uint8_t>{};
}

// A directory that claims 65535 entries in a file of a few hundred bytes.
std::vector<uint8_t> ClaimedEntries() {
  TiffBytes t;
  uint32_t ifd = t.AddPage(8, 8);
  t.SetFirst(ifd);
  t.Put16(ifd, 0xFFFF);
  return t.Bytes();
}

std::vector<uint8_t> Dng(const std::string& options) {
  const std::string path = testtool::TempPath("limits.dng");
  if (std::system((std::string(DNGGEN_EXE) + " " + path + " " + options).c_str()) != 0) return {};
  std::string s = testtool::Slurp(path);
  std::remove(path.c_str());
  return std::vector<uint8_t>(s.begin(), s.end());
}
std::vector<uint8_t> DngClaiming(const std::string& options, uint32_t width, uint32_t height) {
  std::vector<uint8_t> b = Dng(options);
  bool ok = !b.empty() && PatchLong(b, TIFFTAG_IMAGEWIDTH, width) && PatchLong(b, TIFFTAG_IMAGELENGTH, height);
  if (ok && options.find("tile=") == std::string::npos) ok = PatchLong(b, TIFFTAG_ROWSPERSTRIP, height);
  return ok ? b : std::vector<uint8_t>{};
}
std::vector<uint8_t> DngPatched(const std::string& options, uint16_t tag, uint16_t type, uint32_t count) {
  std::vector<uint8_t> b = Dng(options);
  return !b.empty() && Patch(b, tag, type, count, uint32_t(b.size() - 4)) ? b : std::vector<uint8_t>{};
}
// The DNG's last entry made an opcode list of `count` bytes (the entries
// stay sorted: opcode lists have the highest tags of a DNG).
std::vector<uint8_t> DngOpcodes(uint16_t tag, uint32_t count) {
  std::vector<uint8_t> b = Dng("kind=cfa w=16 h=12");
  if (b.size() < 8) return {};
  const uint32_t ifd = Get32(b, 4);
  const uint32_t last = ifd + 2 + 12 * (Get16(b, ifd) - 1);
  if (Get16(b, last) >= tag) return {};
  Put16(b, last, tag);
  Put16(b, last + 2, 7);
  Put32(b, last + 4, count);
  Put32(b, last + 8, 8);
  return b;
}

// A ZSTD strip whose frame declares the largest window a decoder takes
// (128 MiB), in a page that claims 100000 x 100000.
std::vector<uint8_t> ZstdWideWindow() {
  std::vector<uint8_t> b = Claiming(Grey(COMPRESSION_ZSTD), 100000, 100000);
  for (size_t i = 0; i + 6 <= b.size(); ++i)
    if (b[i] == 0x28 && b[i + 1] == 0xB5 && b[i + 2] == 0x2F && b[i + 3] == 0xFD && (b[i + 4] & 0x20) == 0) {
      b[i + 5] = (27 - 10) << 3;  // window descriptor: 2^27 bytes
      return b;
    }
  return {};
}

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t maxPeak;       // bytes the module and its libraries may hold at once
  uint64_t maxRead = 0;   // bytes it may read; 0: four times the file and 1 MiB
  uint64_t maxTicks = 0;  // progress units of the loads (two a row); 0: no bound
  uint32_t minPages = 1;  // pages the file must have
};

constexpr uint32_t kHuge = 100000;
// Rows of pages 100000 pixels wide are 100 KB (grey), 300 KB (colour) and
// 200 KB (16-bit CFA samples): the loops' buffers are a row or a few.
constexpr uint64_t kRowsOfHugePage = 2 * MiB;
// ZSTD frames declare the window of their level (libtiff's default: 4 MiB);
// a streamed frame may take up to 8 MiB of it.
constexpr uint64_t kZstdWindow = 8 * MiB + 1 * MiB;
// .xz streams declare their preset's dictionary (libtiff's default: 8 MiB),
// which the decoder allocates whole; up to 80 MiB is taken.
constexpr uint64_t kLzmaDictionary = 8 * MiB + 1 * MiB;
// Chunks read at most 64 bytes a row byte and 4 KiB each.
constexpr uint64_t ChunkInput(uint64_t chunks, uint64_t rowBytes) { return chunks * (64 * rowBytes + 4096); }

std::vector<Case> Cases() {
  Page tiledGrey = Grey(COMPRESSION_LZW);
  tiledGrey.tile = 16;
  Page tiledRgb = Rgb(COMPRESSION_ADOBE_DEFLATE);
  tiledRgb.tile = 16;
  Page jpeg = Rgb(COMPRESSION_JPEG);
  jpeg.height = jpeg.width = 16;
  auto small = [](uint16_t compression) {
    Page p = Rgb(compression);
    p.width = p.height = 16;
    return p;
  };
  Page smallBilevel = Bilevel(COMPRESSION_CCITTFAX4);
  smallBilevel.width = smallBilevel.height = 16;
  const uint64_t kSharedRead = 4 * MiB + ChunkInput(500, 48 * 16);
  const std::vector<uint8_t> overlapDeflate = OverlappingStrips(COMPRESSION_ADOBE_DEFLATE, 20000);
  const std::vector<uint8_t> overlapLzw = OverlappingStrips(COMPRESSION_LZW, 20000);
  return {
      // Pages of 100000 x 100000 pixels in files of a few KiB: buffers of a
      // row or a few, and only the rows the data holds worked through.
      // (LZW and fax pages deliver the rows after their end code as the end
      // code defines them, zero or white: time by the pixels delivered.)
      {"huge page, uncompressed", Claiming(Grey(COMPRESSION_NONE), kHuge, kHuge), 64 * KiB, 0, 16},
      {"huge page, colour uncompressed", Claiming(Rgb(COMPRESSION_NONE), kHuge, kHuge), 64 * KiB, 0, 16},
      {"huge page, lzw", Claiming(Grey(COMPRESSION_LZW), kHuge, kHuge), kRowsOfHugePage},
      {"huge page, colour lzw", Claiming(Rgb(COMPRESSION_LZW), kHuge, kHuge), kRowsOfHugePage},
      {"huge page, deflate", Claiming(Grey(COMPRESSION_ADOBE_DEFLATE), kHuge, kHuge), kRowsOfHugePage, 0, 16},
      {"huge page, packbits", Claiming(Grey(COMPRESSION_PACKBITS), kHuge, kHuge), kRowsOfHugePage, 0, 16},
      {"huge page, zstd", Claiming(Grey(COMPRESSION_ZSTD), kHuge, kHuge), kZstdWindow, 0, 16},
      {"huge page, zstd frame declaring a 128 MiB window", ZstdWideWindow(), kZstdWindow, 0, 16},
      {"huge page, lzma", Claiming(Grey(COMPRESSION_LZMA), kHuge, kHuge), kLzmaDictionary, 0, 16},
      {"huge page, webp", Claiming(Rgb(COMPRESSION_WEBP), kHuge, kHuge), kRowsOfHugePage, 0, 16},
      {"huge page, fax g4", Claiming(Bilevel(COMPRESSION_CCITTFAX4), kHuge, kHuge), kRowsOfHugePage},
      {"huge page, fax g3", Claiming(Bilevel(COMPRESSION_CCITTFAX3), kHuge, kHuge), kRowsOfHugePage, 0, 1024},
      {"huge page, jpeg", Claiming(jpeg, 65000, 65000), kRowsOfHugePage, 0, 16},
      {"huge page, lzw tiles", Claiming(tiledGrey, kHuge, kHuge), kRowsOfHugePage, 0, 1024},
      {"huge page, colour deflate tiles", Claiming(tiledRgb, kHuge, kHuge), kRowsOfHugePage, 0, 1024},
      {"huge page, thunderscan",
       [] {
         Page p = Grey(COMPRESSION_NONE);
         p.bits = 4;
         std::vector<uint8_t> b = Claiming(p, kHuge, kHuge);
         Patch(b, TIFFTAG_COMPRESSION, 3, 1, 32809);
         return b;
       }(),
       kRowsOfHugePage, 0, 16},
      {"huge page, logluv",
       [] {
         Page p = Grey(COMPRESSION_NONE);
         p.bits = 16;
         std::vector<uint8_t> b = Claiming(p, kHuge, kHuge);
         Patch(b, TIFFTAG_COMPRESSION, 3, 1, 34676);
         Patch(b, TIFFTAG_PHOTOMETRIC, 3, 1, 32844);
         return b;
       }(),
       kRowsOfHugePage, 0, 16},
      {"widest page, uncompressed", Claiming(Grey(COMPRESSION_NONE), 0xFFFFFFFFu, 1), 64 * KiB, 0, 16},
      {"widest page, lzw", Claiming(Grey(COMPRESSION_LZW), 0xFFFFFFFFu, 1), 64 * KiB, 0, 16},
      // The CFA band holds 8 rows of samples and the demosaic 8 rows of
      // floats: about 25 rows of the page.
      {"huge dng, uncompressed cfa", DngClaiming("kind=cfa w=16 h=12", kHuge, kHuge), 8 * MiB, 0, 16},
      {"huge dng, lossless jpeg cfa", DngClaiming("kind=cfa w=16 h=12 comp=7", kHuge, kHuge), 8 * MiB, 0, 16},
      {"huge dng, lossless jpeg tiles", DngClaiming("kind=linear spp=3 w=32 h=32 comp=7 tile=16x16", kHuge, kHuge),
       kRowsOfHugePage, 0, 1024},
      // Many samples a pixel: the row buffer holds one stored row, far wider
      // than the host's (3000 pixels of 8191 bytes: bits per pixel are
      // counted in 16 bits), and no more.
      {"65535 samples a pixel",
       [] {
         std::vector<uint8_t> b = Claiming(Grey(COMPRESSION_LZW), 3000, 3000);
         Patch(b, TIFFTAG_SAMPLESPERPIXEL, 3, 1, 0xFFFF);
         return b;
       }(),
       3000 * 8191 + MiB},
      {"256 separate planes",
       [] {
         std::vector<uint8_t> b = Claiming(Grey(COMPRESSION_LZW), kHuge, kHuge);
         Patch(b, TIFFTAG_SAMPLESPERPIXEL, 3, 1, 256);
         Patch(b, TIFFTAG_PLANARCONFIG, 3, 1, 2);
         return b;
       }(),
       kRowsOfHugePage},
      // Counts the file cannot hold.
      {"huge strip count", HugeCount(273, 4, 0x3FFFFFFF, {Long(278, {1})}), 64 * KiB},
      {"huge strip byte counts", HugeCount(279, 4, 0x3FFFFFFF, {Long(278, {1})}), 64 * KiB},
      {"huge tile count", HugeCount(324, 4, 0x3FFFFFFF, {Long(322, {16}), Long(323, {16})}), 64 * KiB},
      {"huge text", HugeCount(270, 2, 0x7FFFFFFF), 64 * KiB},
      {"huge colour map", HugeCount(320, 3, 0x7FFFFFFF, {Short(262, {3})}), 64 * KiB},
      // 65535 samples: their BitsPerSample values, 128 KiB.
      {"huge bits per sample", HugeCount(258, 3, 0x7FFFFFFF, {Short(277, {0xFFFF})}), 256 * KiB},
      {"huge subifds", HugeCount(330, 13, 0x3FFFFFFF), 64 * KiB},
      {"huge jpeg tables", HugeCount(347, 7, 0x7FFFFFFF, {Short(259, {7})}), 256 * KiB},
      // 65536 entries at most, 128 KiB.
      {"huge linearization table", DngPatched("kind=linear spp=1 w=16 h=12 lin=16", 50712, 3, 0x7FFFFFFF), 256 * KiB},
      {"huge black levels", DngPatched("kind=cfa w=16 h=12 black=64", 50714, 4, 0x7FFFFFFF), 64 * KiB},
      {"huge opcode list 1", DngOpcodes(51008, 0x7FFFFFFF), 64 * KiB},
      {"huge opcode list 3", DngOpcodes(51022, 0x7FFFFFFF), 64 * KiB},
      {"strip byte count past the end",
       [] {
         std::vector<uint8_t> b = WriteWithLibtiff(Grey(COMPRESSION_ADOBE_DEFLATE));
         PatchLong(b, TIFFTAG_STRIPBYTECOUNTS, 0xFFFFFFF0u);
         return b;
       }(),
       64 * KiB},
      // Bombs: strips of 4096 x 4096 zeros (16 MiB) in a 64 x 64 page.
      {"deflate bomb", Bomb(COMPRESSION_ADOBE_DEFLATE, 4096, 4096), 256 * KiB, 0, 256},
      {"lzw bomb", Bomb(COMPRESSION_LZW, 4096, 4096), 256 * KiB, 0, 256},
      {"zstd bomb", Bomb(COMPRESSION_ZSTD, 4096, 4096), kZstdWindow, 0, 256},
      {"lzma bomb", Bomb(COMPRESSION_LZMA, 4096, 4096), kLzmaDictionary, 0, 256},
      {"packbits bomb", Bomb(COMPRESSION_PACKBITS, 4096, 1024), 256 * KiB, 0, 256},
      // A real page of 2000 x 2000 zeros: its strip decodes straight into the
      // host's rows, without a buffer of the strip's size.
      {"zstd page of zeros",
       [] {
         Page p = Grey(COMPRESSION_ZSTD);
         p.width = p.height = 2000;
         return WriteWithLibtiff(p);
       }(),
       256 * KiB},
      // A 16-bit page of 4000 x 4000 zeros (32 MB) in a strip of a few KiB:
      // its rows are converted to 8 bits, so they pass through the codec's
      // buffer, which takes no more than the strip's bytes can fill.
      {"zstd 16-bit page of zeros",
       [] {
         Page p = Grey(COMPRESSION_ZSTD);
         p.bits = 16;
         p.width = p.height = 4000;
         return WriteWithLibtiff(p);
       }(),
       kZstdWindow},
      {"lzma 16-bit page of zeros",
       [] {
         Page p = Grey(COMPRESSION_LZMA);
         p.bits = 16;
         p.width = p.height = 4000;
         return WriteWithLibtiff(p);
       }(),
       kLzmaDictionary},
      {"directory claiming 65535 entries", ClaimedEntries(), 64 * KiB, 0, 0, 0},
      // 500 strips that are all the same strip of 16 rows, each claiming the
      // rest of the file (a quarter MiB): each reads what its rows can use.
      {"shared strips, jpeg", SharedStrip(WriteWithLibtiff(jpeg), 500, 256 * KiB), 2 * MiB, kSharedRead},
      {"shared strips, deflate", SharedStrip(WriteWithLibtiff(small(COMPRESSION_ADOBE_DEFLATE)), 500, 256 * KiB),
       2 * MiB, kSharedRead},
      {"shared strips, zstd", SharedStrip(WriteWithLibtiff(small(COMPRESSION_ZSTD)), 500, 256 * KiB), kZstdWindow,
       kSharedRead},
      {"shared strips, webp", SharedStrip(WriteWithLibtiff(small(COMPRESSION_WEBP)), 500, 256 * KiB), 2 * MiB,
       kSharedRead},
      {"shared strips, fax g4", SharedStrip(WriteWithLibtiff(smallBilevel), 500, 256 * KiB), 2 * MiB,
       4 * MiB + ChunkInput(500, 2 * 16)},
      // Chains: a directory costs its record (under 500 bytes) and takes at
      // least 6 bytes of the file; every distinct directory is read once.
      {"long chain", EmptyChain(20000, false), 100 * 120008},
      {"long looping chain", EmptyChain(20000, true), 100 * 120008},
      {"deep subifds", DeepSubIfds(3000, false), 4 * MiB},
      {"deep looping subifds", DeepSubIfds(3000, true), 4 * MiB},
      // 20000 strips of one pixel that each claim the whole file.
      {"overlapping strips, deflate", overlapDeflate, 2 * MiB, 4 * overlapDeflate.size() + ChunkInput(20000, 1)},
      {"overlapping strips, lzw", overlapLzw, 2 * MiB, 4 * overlapLzw.size() + ChunkInput(20000, 1)},
      {"overlapping strips, uncompressed", OverlappingStrips(COMPRESSION_NONE, 20000), 2 * MiB},
  };
}

TEST_F(LimitsTest, SmallFilesClaimingMuchCostLittle) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty()) << "the file was not made";
    const Outcome o = Run(c.bytes);
    SCOPED_TRACE(testing::Message() << "file " << c.bytes.size() << " bytes, pages " << o.pages << ", peak "
                                    << o.modulePeak << " (largest " << o.largest << ", C library " << o.mallocPeak
                                    << "), read " << o.bytesRead << ", ticks " << o.ticks);
    EXPECT_LT(std::min(o.tiffProbe, o.dngProbe), 4u);
    EXPECT_GE(o.pages, c.minPages);
    EXPECT_LE(o.modulePeak, c.maxPeak);
    if (o.mallocPeak >= 0) {
      EXPECT_LE(uint64_t(o.mallocPeak), c.maxPeak);
    }
    EXPECT_LE(o.bytesRead, c.maxRead ? c.maxRead : 4 * c.bytes.size() + MiB);
    if (c.maxTicks) {
      EXPECT_LE(o.ticks, c.maxTicks);
    }
  }
}

// The same files through the host's own image buffer, as tiffhost loads
// them: pages beyond the pixel limit are refused before any pixel memory is
// taken, and with the limit lifted, memory the system will not give is a
// failure code, not an abort.
TEST_F(LimitsTest, HostRefusesHugePagesCleanly) {
  std::vector<uint8_t> bytes = Claiming(Rgb(COMPRESSION_LZW), kHuge, kHuge);
  ASSERT_FALSE(bytes.empty());
  host::MemoryStream stream(bytes, false);
  std::unique_ptr<host::Document> doc;
  ASSERT_EQ(host::Document::OpenStream(*module_, stream, doc), rc::kOk);
  uint32_t pages = 0;
  ASSERT_FALSE(rc::IsFailure(doc->PageCount(&pages)));
  ASSERT_EQ(pages, 1u);
  host::ImageBuffer image;
  EXPECT_EQ(doc->LoadPage(0, image), host::err::kImageTooLarge);
  EXPECT_FALSE(image.hasPixels());

  // 100000 x 100000 x 4 bytes (40 GB), 4 TiB and a row past 2 GiB.
  struct Size {
    uint32_t kind, width, height;
    std::vector<ResultCode> allowed;
  } sizes[] = {
      {pixelkind::kBgra, kHuge, kHuge, {rc::kOk, host::err::kOutOfMemory}},
      {pixelkind::kBgra, 0x100000, 0x100000, {host::err::kOutOfMemory}},
      {pixelkind::kBgr, 0xFFFFFFFFu, 1, {host::err::kBadImageDescription}},
  };
  for (const Size& s : sizes) {
    host::ImageBuffer huge;
    const ResultCode r = huge.Allocate(s.kind, s.width, s.height);
    EXPECT_NE(std::find(s.allowed.begin(), s.allowed.end(), r), s.allowed.end()) << s.width << " x " << s.height;
    EXPECT_EQ(huge.hasPixels(), r == rc::kOk);
  }
}

}  // namespace

namespace {

// A frame may declare a window far larger than its strip: decoded whole it
// needs none, so the window limit of streamed frames refuses no real file.
TEST_F(LimitsTest, ZstdFramesDeclaringLargeWindowsStillLoad) {
  for (uint16_t bits : {8, 16}) {
    SCOPED_TRACE(bits);
    Page p = Grey(COMPRESSION_ZSTD);
    p.bits = bits;
    p.fill = 0x5A;
    const std::vector<uint8_t> plain = WriteWithLibtiff(p);
    std::vector<uint8_t> wide = plain;
    bool patched = false;
    for (size_t i = 0; i + 6 <= wide.size() && !patched; ++i)
      if (wide[i] == 0x28 && wide[i + 1] == 0xB5 && wide[i + 2] == 0x2F && wide[i + 3] == 0xFD &&
          (wide[i + 4] & 0x20) == 0) {
        wide[i + 5] = (27 - 10) << 3;
        patched = true;
      }
    ASSERT_TRUE(patched);
    std::vector<std::vector<uint8_t>> rows;
    const std::vector<uint8_t>* files[] = {&plain, &wide};
    for (const std::vector<uint8_t>* bytes : files) {
      host::MemoryStream stream(*bytes, false);
      std::unique_ptr<host::Document> doc;
      ASSERT_EQ(host::Document::OpenStream(*module_, stream, doc), rc::kOk);
      uint32_t pages = 0;
      doc->PageCount(&pages);
      host::ImageBuffer image;
      ASSERT_EQ(doc->LoadPage(0, image), rc::kOk);
      std::vector<uint8_t> all;
      for (uint32_t y = 0; y < image.height(); ++y) all.insert(all.end(), image.Row(y), image.Row(y) + image.width());
      rows.push_back(all);
    }
    ASSERT_EQ(rows[0].size(), 64u * 64u);
    EXPECT_EQ(rows[0][0], 0x5A);
    EXPECT_EQ(rows[0], rows[1]);
  }
}

}  // namespace

namespace {

// Edits relink what tree reading found: their memory follows the pages the
// file holds, never a count it claims, also on chains that loop.
TEST_F(LimitsTest, EditsOnLongChainsCostByTheirPages) {
  struct Chain {
    const char* name;
    std::vector<uint8_t> bytes;
    bool flat;  // a deleted page's sub-IFDs stay pages: only flat chains lose one
  } chains[] = {
      {"long chain", EmptyChain(20000, false), true},
      {"long looping chain", EmptyChain(20000, true), true},
      {"deep subifds", DeepSubIfds(3000, false), false},
      {"deep looping subifds", DeepSubIfds(3000, true), false},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    host::MemoryStream stream(c.bytes, true);
    std::unique_ptr<host::Document> doc;
    ASSERT_EQ(host::Document::OpenStream(*module_, stream, doc), rc::kOk);
    uint32_t pages = 0;
    doc->PageCount(&pages);
    ASSERT_GT(pages, 2u);
    MKStats before;
    MKGetStats(&before);
    MKResetPeak();
    const ResultCode moved = doc->MovePages(0, 1, pages);
    const ResultCode deleted = doc->DeletePages(0, 1);
    MKStats after;
    MKGetStats(&after);
    EXPECT_EQ(moved, rc::kOk);
    EXPECT_EQ(deleted, rc::kOk);
    // About 75 bytes a page for the links and their index.
    EXPECT_LE(after.peakBytes - before.liveBytes, 100 * uint64_t(pages) + 64 * KiB);
    doc.reset();
    host::MemoryStream edited(stream.bytes(), false);
    ASSERT_EQ(host::Document::OpenStream(*module_, edited, doc), rc::kOk);
    uint32_t left = 0;
    doc->PageCount(&left);
    if (c.flat) {
      EXPECT_EQ(left, pages - 1);
    }
  }
}

}  // namespace
