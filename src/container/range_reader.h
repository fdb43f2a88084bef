// Reads one byte range of the stream into a buffer of its own, in as few
// blocks as the stream allows: a range inside the stream arrives in one block;
// one that runs past the end delivers the whole values before the end.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

struct RangeReader {
  uint32_t start;
  uint32_t count;
  uint32_t position;
  HostStream* stream;
  uint8_t* buffer;
  uint32_t bufferSize;

  RangeReader(HostStream* s, uint32_t rangeStart, uint32_t rangeCount);
  // Blocks of at most this many bytes (0: no limit), for consumers that take
  // their input in pieces: a block that stays in the processor's cache is
  // decoded faster than a whole strip read into memory first.
  uint32_t maxBlock = 0;
  ~RangeReader();
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  // Next block of the range, or null. *length receives the bytes read; with a
  // null result it is 0 (range exhausted or no bytes left in the stream) or
  // the stream's failure code.
  const uint8_t* NextBlock(uint32_t* length, uint8_t alignment);
};
