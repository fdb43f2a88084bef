/*
 * Delivers a stream range piece by piece through one reusable buffer. A returned block is good
 * only until the next call, which may overwrite or move it, or until the reader is destroyed.
 */
#include "container/range_reader.h"

#include "platform/runtime.h"

RangeReader::RangeReader(HostStream* s, uint32_t rangeStart, uint32_t rangeCount)
    : start(rangeStart), count(rangeCount), position(rangeStart), stream(s), buffer(nullptr), bufferSize(0) {}

RangeReader::~RangeReader() { MKfree(buffer); }

const uint8_t* RangeReader::NextBlock(uint32_t* length, uint8_t alignment) {
  // Summed in 64 bits, as start plus count can exceed 32.
  const uint64_t end = uint64_t(start) + count;
  if (!stream || position >= end) {
    *length = 0;
    return nullptr;
  }
  uint64_t want = end - position;
  // Keeps values whole across blocks: limit 100 with alignment 8 gives 96.
  if (maxBlock && want > maxBlock) want = maxBlock - (alignment > 1 ? maxBlock % alignment : 0);
  int64_t r = stream->Size();
  if (StreamFailed(r)) {
    *length = StreamCode(r);
    return nullptr;
  }
  // Clip to the stream first: a range that starts at or past its end has no
  // data, and seeking there would only fail.
  const uint64_t size = uint64_t(r);
  if (position + want > size) {
    want = size > position ? size - position : 0;
    // Drops a value cut off by the stream's end: 7 bytes left with alignment 4 give 4.
    if (alignment > 1) want -= want % alignment;
    if (want == 0) {
      *length = 0;
      return nullptr;
    }
  }
  r = stream->Position();
  if (StreamFailed(r)) {
    *length = StreamCode(r);
    return nullptr;
  }
  if (uint64_t(r) != position) {
    r = stream->Seek(0, position);
    if (StreamFailed(r)) {
      *length = StreamCode(r);
      return nullptr;
    }
  }
  if (want > bufferSize) {
    // Held separately so that, on failure, the destructor still has the old buffer to free.
    auto* grown = static_cast<uint8_t*>(MKreallocI(buffer, want, 0));
    if (!grown) {
      *length = rc::kOutOfMemory;
      return nullptr;
    }
    buffer = grown;
    bufferSize = static_cast<uint32_t>(want);
  }
  r = stream->Read(buffer, static_cast<uint32_t>(want));
  if (StreamFailed(r)) {
    *length = StreamCode(r);
    return nullptr;
  }
  // Advances only after a successful read.
  position += static_cast<uint32_t>(want);
  *length = static_cast<uint32_t>(want);
  return buffer;
}
