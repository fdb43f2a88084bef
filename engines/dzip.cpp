// zlib streams (DZip): RFC 1950 framing around Deflate data.
//
// Streaming goes through zlib with the runtime's allocator. A strip handed
// over whole, with an upper bound of its decoded size given beforehand, is
// inflated in one call with libdeflate into a buffer of the engine's own and
// handed out from there; whenever libdeflate refuses the data (damaged,
// truncated, larger than the bound), zlib streams it from its first byte, so
// partial rows and resynchronisation behave exactly as in streaming. A strip
// whose bytes are all at hand is compressed in one libdeflate call, which is
// several times faster than zlib at the same level and no larger.
//
// Quirks: strips written with a sync flush per row hold 00 00 FF FF markers;
// after a data error inflateSync skips to the next one (and takes a stream
// whose header it never saw as raw Deflate from then on, until the reset). Once a resync has
// used up the input without finding one, Decompress reports "no progress"
// (Z_BUF_ERROR) instead of the data error again, so that callers that retry
// on data errors stop.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "platform/codec_library.h"
#include "platform/runtime.h"

namespace {

// Deflate expands at most about 1032:1; a bound past that cannot be needed.
constexpr uint64_t kMaxRatio = 1032;
constexpr uint64_t kWholeLimit = uint64_t(256) << 20;

enum class Mode : uint8_t { kNone, kInflate, kDeflate };

struct ZipState {
  z_stream strm;
  Mode mode;
  bool firstCall;  // no Decompress yet in this stream
  bool syncing;    // after a data error, until a sync point is found
  uint64_t expected;
  libdeflate_decompressor* whole;
  libdeflate_compressor* packer;  // for CompressInto, made for packerLevel
  int packerLevel;
  uint8_t* buffer;
  uint64_t capacity;
  // Whole-stream hand-out: active while wholePos < wholeLen.
  bool wholeActive;
  bool wholeDone;
  uint64_t wholeLen, wholePos;
  const Bytef* wholeIn;  // input of the whole-stream call
  uint32_t wholeInUsed;  // its bytes that held the stream
  uint32_t trailing;     // its bytes after the stream
  int windowBits;        // InitDecompress's, for Reset
};

voidpf ZAlloc(voidpf, uInt items, uInt size) { return MKallocI(uint64_t(items) * size, 255); }
void ZFree(voidpf, voidpf block) { MKfree(block); }

ZipState* Get(void* p) { return static_cast<ZipState*>(p); }

void EndStream(ZipState* s) {
  if (s->mode == Mode::kInflate) inflateEnd(&s->strm);
  if (s->mode == Mode::kDeflate) deflateEnd(&s->strm);
  s->mode = Mode::kNone;
}

void NewStream(ZipState* s) {
  s->firstCall = true;
  s->syncing = false;
  s->wholeActive = false;
  s->wholeDone = false;
  s->wholeLen = s->wholePos = 0;
  s->wholeIn = nullptr;
  s->wholeInUsed = 0;
  s->trailing = 0;
}

// Inflates the input in one call; false when streaming has to do it.
bool InflateWhole(ZipState* s) {
  uint64_t cap = s->expected;
  uint64_t most = uint64_t(s->strm.avail_in) * kMaxRatio + 1024;
  if (cap > most) cap = most;
  if (cap == 0 || cap > kWholeLimit) return false;
  if (s->capacity < cap) {
    void* grown = s->buffer ? MKreallocI(s->buffer, cap, 0) : MKallocI(cap, 255);
    if (!grown) return false;
    s->buffer = static_cast<uint8_t*>(grown);
    s->capacity = cap;
  }
  if (!s->whole) {
    s->whole = libdeflate_alloc_decompressor();
    if (!s->whole) return false;
  }
  size_t inUsed = 0, outLen = 0;
  libdeflate_result r = libdeflate_zlib_decompress_ex(s->whole, s->strm.next_in, s->strm.avail_in, s->buffer,
                                                      size_t(cap), &inUsed, &outLen);
  if (r != LIBDEFLATE_SUCCESS) return false;
  s->wholeActive = true;
  s->wholeLen = outLen;
  s->wholePos = 0;
  s->wholeIn = s->strm.next_in;
  s->wholeInUsed = uint32_t(inUsed);
  s->trailing = uint32_t(s->strm.avail_in - inUsed);
  return true;
}

int HandOut(ZipState* s) {
  uint64_t n = s->wholeLen - s->wholePos;
  if (n > s->strm.avail_out) n = s->strm.avail_out;
  if (n) {
    std::memcpy(s->strm.next_out, s->buffer + s->wholePos, size_t(n));
    s->strm.next_out += n;
    s->strm.avail_out -= uInt(n);
    s->strm.total_out += uLong(n);
    s->wholePos += n;
  }
  if (s->wholePos == s->wholeLen) {
    // As zlib leaves it at the stream end: the bytes after the stream unread.
    s->strm.next_in = const_cast<Bytef*>(s->wholeIn) + s->wholeInUsed;
    s->strm.avail_in = s->trailing;
    s->wholeActive = false;
    s->wholeDone = true;
    return Z_STREAM_END;
  }
  return n ? Z_OK : Z_BUF_ERROR;
}

}  // namespace

DZip::DZip() : state_(nullptr) {}

DZip::~DZip() {
  ZipState* s = Get(state_);
  if (!s) return;
  EndStream(s);
  if (s->whole) libdeflate_free_decompressor(s->whole);
  if (s->packer) libdeflate_free_compressor(s->packer);
  MKfree(s->buffer);
  MKfree(s);
}

static ZipState* Prepare(void*& slot) {
  if (!slot) {
    auto* s = static_cast<ZipState*>(MKallocI(sizeof(ZipState), 255));
    if (!s) return nullptr;
    std::memset(static_cast<void*>(s), 0, sizeof(ZipState));
    slot = s;
  }
  ZipState* s = Get(slot);
  EndStream(s);
  std::memset(&s->strm, 0, sizeof(s->strm));
  s->strm.zalloc = ZAlloc;
  s->strm.zfree = ZFree;
  NewStream(s);
  return s;
}

int DZip::InitDecompress(int windowBits) {
  ZipState* s = Prepare(state_);
  if (!s) return Z_MEM_ERROR;
  int r = inflateInit2(&s->strm, windowBits);
  if (r == Z_OK) s->mode = Mode::kInflate;
  s->windowBits = windowBits;
  return r;
}

int DZip::InitCompress(int level, int method, int windowBits, int memLevel, int strategy) {
  ZipState* s = Prepare(state_);
  if (!s) return Z_MEM_ERROR;
  int r = deflateInit2(&s->strm, level, method, windowBits, memLevel, strategy);
  if (r == Z_OK) s->mode = Mode::kDeflate;
  return r;
}

int DZip::Reset() {
  ZipState* s = Get(state_);
  if (!s || s->mode == Mode::kNone) return Z_STREAM_ERROR;
  NewStream(s);
  // inflateSync turns a stream whose header was damaged into a raw one, and
  // inflateReset keeps that: the next stream is set up from the window bits
  // again, so that one damaged strip cannot change how the next is read.
  return s->mode == Mode::kInflate ? inflateReset2(&s->strm, s->windowBits) : deflateReset(&s->strm);
}

void DZip::SetInBuffer(const uint8_t* data, uint32_t length) {
  ZipState* s = Get(state_);
  if (!s) return;
  s->strm.next_in = const_cast<Bytef*>(data);
  s->strm.avail_in = data ? length : 0;
}

void DZip::SetOutBuffer(uint8_t* data, uint32_t length) {
  ZipState* s = Get(state_);
  if (!s) return;
  s->strm.next_out = data;
  s->strm.avail_out = data ? length : 0;
}

int DZip::Decompress(int flush) {
  ZipState* s = Get(state_);
  if (!s || s->mode != Mode::kInflate) return Z_STREAM_ERROR;
  if (s->wholeActive) return HandOut(s);
  if (s->wholeDone) return Z_STREAM_END;
  if (s->firstCall) {
    s->firstCall = false;
    if (s->expected && s->strm.avail_in && InflateWhole(s)) return HandOut(s);
  }
  if (s->syncing) return s->strm.avail_in ? Z_DATA_ERROR : Z_BUF_ERROR;
  int r = inflate(&s->strm, flush);
  if (r == Z_DATA_ERROR) s->syncing = true;
  return r;
}

int DZip::Compress(int flush) {
  ZipState* s = Get(state_);
  if (!s || s->mode != Mode::kDeflate) return Z_STREAM_ERROR;
  return deflate(&s->strm, flush);
}

int DZip::DecompressSync() {
  ZipState* s = Get(state_);
  if (!s || s->mode != Mode::kInflate) return Z_STREAM_ERROR;
  if (s->wholeActive || s->wholeDone) return Z_OK;
  int r = inflateSync(&s->strm);
  if (r == Z_OK) s->syncing = false;
  return r;
}

int DZip::End() {
  ZipState* s = Get(state_);
  if (!s) return Z_OK;
  EndStream(s);
  if (s->whole) libdeflate_free_decompressor(s->whole);
  s->whole = nullptr;
  if (s->packer) libdeflate_free_compressor(s->packer);
  s->packer = nullptr;
  MKfree(s->buffer);
  s->buffer = nullptr;
  s->capacity = 0;
  NewStream(s);
  return Z_OK;
}

int DZip::DecompressInto(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t outLength) {
  ZipState* s = Get(state_);
  if (!s || !in || !out || outLength == 0) return -1;
  if (!s->whole) {
    s->whole = libdeflate_alloc_decompressor();
    if (!s->whole) return -1;
  }
  size_t inUsed = 0, outGot = 0;
  libdeflate_result r = libdeflate_zlib_decompress_ex(s->whole, in, inLength, out, size_t(outLength), &inUsed, &outGot);
  return r == LIBDEFLATE_SUCCESS && outGot == outLength ? 0 : -1;
}

namespace {
// zlib's levels 0 to 9 mean the same in libdeflate (0 stores, 9 is the
// slowest of zlib's range); anything else is zlib's default, 6.
int WholeLevel(int level) { return level >= 0 && level <= 9 ? level : 6; }
}  // namespace

uint64_t DZip::CompressBound(uint64_t inLength) {
  if (inLength > SIZE_MAX / 2) return 0;
  return libdeflate_zlib_compress_bound(nullptr, size_t(inLength));
}

int DZip::CompressInto(const uint8_t* in, uint64_t inLength, uint8_t* out, uint64_t capacity, int level,
                       uint64_t* produced) {
  ZipState* s = Get(state_);
  if (produced) *produced = 0;
  if (!s || !in || !out || !produced || inLength > SIZE_MAX / 2 || capacity > SIZE_MAX) return -1;
  const int want = WholeLevel(level);
  if (s->packer && s->packerLevel != want) {
    libdeflate_free_compressor(s->packer);
    s->packer = nullptr;
  }
  if (!s->packer) {
    s->packer = libdeflate_alloc_compressor(want);
    if (!s->packer) return -1;
    s->packerLevel = want;
  }
  const size_t n = libdeflate_zlib_compress(s->packer, in, size_t(inLength), out, size_t(capacity));
  if (n == 0) return -1;
  *produced = n;
  return 0;
}

void DZip::SetExpectedOutput(uint64_t bytes) {
  ZipState* s = Get(state_);
  if (s) s->expected = bytes;
}

uint32_t DZip::RemainingInput() const {
  const ZipState* s = Get(state_);
  return s ? s->strm.avail_in : 0;
}

uint32_t DZip::RemainingOutput() const {
  const ZipState* s = Get(state_);
  return s ? s->strm.avail_out : 0;
}
