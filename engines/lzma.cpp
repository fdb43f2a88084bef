// .xz streams (DLzma) through liblzma's stream decoder, with the runtime's
// allocator and a memory bound per stream.
//
// Quirks: the dictionary size comes from the stream's block headers and is
// allocated whole when a block starts, however short the data; presets write
// up to 64 MiB (about 65 MiB of decoder memory), so the bound the codec sets
// covers every preset and refuses larger claims as a data error. Streams
// written without an integrity check (as TIFF writers do) are accepted; a
// check that is present is verified. Bytes after the end of the stream are not
// read.
#include <lzma.h>

#include <cstring>

#include "platform/codec_library.h"
#include "platform/runtime.h"

namespace {

struct LzmaState {
  lzma_stream strm;
  lzma_allocator allocator;
  uint64_t memoryLimit;
  bool open;
  bool ended;
  bool failed;
};

void* Alloc(void*, size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) return nullptr;
  return MKallocI(uint64_t(count) * size, 255);
}
void Free(void*, void* block) { MKfree(block); }

LzmaState* Get(void* p) { return static_cast<LzmaState*>(p); }

}  // namespace

DLzma::DLzma() : state_(nullptr) {}

DLzma::~DLzma() {
  End();
  MKfree(state_);
}

int DLzma::InitDecompress(uint64_t memoryLimit) {
  if (!state_) {
    state_ = MKallocI(sizeof(LzmaState), 255);
    if (!state_) return -1;
    std::memset(state_, 0, sizeof(LzmaState));
    LzmaState* s = Get(state_);
    s->strm = LZMA_STREAM_INIT;
    s->allocator = {Alloc, Free, nullptr};
    s->strm.allocator = &s->allocator;
  }
  Get(state_)->memoryLimit = memoryLimit ? memoryLimit : 1;
  return Reset();
}

int DLzma::Reset() {
  LzmaState* s = Get(state_);
  if (!s) return -1;
  // Re-initialising the decoder keeps its allocations where it can.
  lzma_ret r = lzma_stream_decoder(&s->strm, s->memoryLimit, 0);
  s->open = r == LZMA_OK;
  s->ended = false;
  s->failed = !s->open;
  s->strm.next_in = nullptr;
  s->strm.avail_in = 0;
  s->strm.next_out = nullptr;
  s->strm.avail_out = 0;
  return s->open ? 0 : -1;
}

void DLzma::SetInBuffer(const uint8_t* data, uint32_t length) {
  LzmaState* s = Get(state_);
  if (!s) return;
  s->strm.next_in = data;
  s->strm.avail_in = data ? length : 0;
}

void DLzma::SetOutBuffer(uint8_t* data, uint32_t length) {
  LzmaState* s = Get(state_);
  if (!s) return;
  s->strm.next_out = data;
  s->strm.avail_out = data ? length : 0;
}

int DLzma::Decompress() {
  LzmaState* s = Get(state_);
  if (!s || !s->open || s->failed) return kDataError;
  if (s->ended) return kStreamEnd;
  if (s->strm.avail_out == 0) return kBufferError;
  const size_t inBefore = s->strm.avail_in, outBefore = s->strm.avail_out;
  lzma_ret r = lzma_code(&s->strm, LZMA_RUN);
  if (r == LZMA_STREAM_END) {
    s->ended = true;
    return kStreamEnd;
  }
  if (r == LZMA_BUF_ERROR) return kBufferError;
  if (r != LZMA_OK) {
    s->failed = true;
    return r == LZMA_MEM_ERROR ? kMemoryError : kDataError;
  }
  return s->strm.avail_in == inBefore && s->strm.avail_out == outBefore ? kBufferError : kOk;
}

int DLzma::End() {
  LzmaState* s = Get(state_);
  if (!s) return 0;
  lzma_end(&s->strm);
  s->strm = LZMA_STREAM_INIT;
  s->strm.allocator = &s->allocator;
  s->open = false;
  return 0;
}

int DLzma::DecompressAll(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t capacity, uint64_t* produced) {
  LzmaState* s = Get(state_);
  *produced = 0;
  if (!s || !in || !out || capacity == 0) return -1;
  uint64_t limit = s->memoryLimit;
  size_t inPos = 0, outPos = 0;
  lzma_ret r = lzma_stream_buffer_decode(&limit, 0, &s->allocator, in, &inPos, inLength, out, &outPos,
                                         size_t(capacity));
  if (r != LZMA_OK) return -1;
  *produced = outPos;
  return 0;
}

int DLzma::DecompressInto(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t outLength) {
  uint64_t produced = 0;
  return DecompressAll(in, inLength, out, outLength, &produced) == 0 && produced == outLength ? 0 : -1;
}

uint32_t DLzma::RemainingInput() const {
  const LzmaState* s = Get(state_);
  return s ? uint32_t(s->strm.avail_in) : 0;
}

uint32_t DLzma::RemainingOutput() const {
  const LzmaState* s = Get(state_);
  return s ? uint32_t(s->strm.avail_out) : 0;
}
