// Zstandard frames (DZstd): streaming through ZSTD_decompressStream with the
// runtime's allocator, a frame handed over whole in one ZSTD_decompressDCtx
// call into the caller's memory (no window buffer is needed then).
//
// Quirks: writers that stream a strip do not record its size in the frame
// header, so the window the frame asks for can be far larger than the strip;
// the library refuses windows beyond its default limit (128 MiB), and that
// refusal comes back as a data error. A frame that ends is not followed into
// the bytes after it: Decompress keeps reporting the end.
// The custom allocator is in the library's advanced (exported) interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>

#include "platform/codec_library.h"
#include "platform/runtime.h"

namespace {

struct ZstdState {
  ZSTD_DCtx* ctx;
  ZSTD_inBuffer in;
  ZSTD_outBuffer out;
  bool ended;
  bool failed;
};

void* Alloc(void*, size_t size) { return MKallocI(size, 255); }
void Free(void*, void* block) { MKfree(block); }

ZstdState* Get(void* p) { return static_cast<ZstdState*>(p); }

}  // namespace

DZstd::DZstd() : state_(nullptr) {}

DZstd::~DZstd() {
  End();
  MKfree(state_);
}

int DZstd::InitDecompress() {
  if (!state_) {
    state_ = MKallocI(sizeof(ZstdState), 255);
    if (!state_) return -1;
    std::memset(state_, 0, sizeof(ZstdState));
  }
  ZstdState* s = Get(state_);
  if (!s->ctx) {
    ZSTD_customMem mem = {Alloc, Free, nullptr};
    s->ctx = ZSTD_createDCtx_advanced(mem);
    if (!s->ctx) return -1;
  }
  return Reset();
}

int DZstd::Reset() {
  ZstdState* s = Get(state_);
  if (!s || !s->ctx) return -1;
  ZSTD_DCtx_reset(s->ctx, ZSTD_reset_session_only);
  s->in = {nullptr, 0, 0};
  s->out = {nullptr, 0, 0};
  s->ended = false;
  s->failed = false;
  return 0;
}

void DZstd::SetWindowLimit(uint64_t bytes) {
  ZstdState* s = Get(state_);
  if (!s || !s->ctx) return;
  int log = 10;
  while (log < 27 && (uint64_t(1) << log) < bytes) ++log;
  ZSTD_DCtx_setParameter(s->ctx, ZSTD_d_windowLogMax, log);
}

void DZstd::SetInBuffer(const uint8_t* data, uint32_t length) {
  ZstdState* s = Get(state_);
  if (!s) return;
  s->in = {data, data ? length : 0u, 0};
}

void DZstd::SetOutBuffer(uint8_t* data, uint32_t length) {
  ZstdState* s = Get(state_);
  if (!s) return;
  s->out = {data, data ? length : 0u, 0};
}

int DZstd::Decompress() {
  ZstdState* s = Get(state_);
  if (!s || !s->ctx || s->failed) return kDataError;
  if (s->ended) return kStreamEnd;
  if (s->out.pos == s->out.size) return kBufferError;
  const size_t inBefore = s->in.pos, outBefore = s->out.pos;
  size_t r = ZSTD_decompressStream(s->ctx, &s->out, &s->in);
  if (ZSTD_isError(r)) {
    s->failed = true;
    return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? kMemoryError : kDataError;
  }
  if (r == 0) {
    s->ended = true;
    return kStreamEnd;
  }
  return s->in.pos == inBefore && s->out.pos == outBefore ? kBufferError : kOk;
}

int DZstd::End() {
  ZstdState* s = Get(state_);
  if (!s) return 0;
  if (s->ctx) ZSTD_freeDCtx(s->ctx);
  s->ctx = nullptr;
  return 0;
}

int DZstd::DecompressAll(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t capacity, uint64_t* produced) {
  ZstdState* s = Get(state_);
  *produced = 0;
  if (!s || !s->ctx || !in || !out || capacity == 0) return -1;
  size_t r = ZSTD_decompressDCtx(s->ctx, out, size_t(capacity), in, inLength);
  // The streaming state is a session of the same context: start it afresh.
  ZSTD_DCtx_reset(s->ctx, ZSTD_reset_session_only);
  if (ZSTD_isError(r)) return -1;
  *produced = r;
  return 0;
}

int DZstd::DecompressInto(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t outLength) {
  uint64_t produced = 0;
  return DecompressAll(in, inLength, out, outLength, &produced) == 0 && produced == outLength ? 0 : -1;
}

uint32_t DZstd::RemainingInput() const {
  const ZstdState* s = Get(state_);
  return s ? uint32_t(s->in.size - s->in.pos) : 0;
}

uint32_t DZstd::RemainingOutput() const {
  const ZstdState* s = Get(state_);
  return s ? uint32_t(s->out.size - s->out.pos) : 0;
}
