// Row codecs: the loop that owns a strip or tile hands a codec compressed
// bytes and a destination row; the codec says how many bytes it consumed and
// whether the row is complete. The base class is the uncompressed codec.
//
// DecodeRow results: a failure (top bit set) fails the page; 1 means every
// given byte was consumed and the row is not complete (call again with more
// input and the same row: the codec keeps its place in the row itself); any
// other value means the row is finished and *consumed bytes were used: 0
// normally, 3 when the data ended and the rest of the row was zero-filled, a
// warning (0x4266xxxx) for damaged data, which ends the chunk.
//
// EncodeRow results: a failure; 2 when the output buffer is full (write
// *produced bytes and call again with the same row); otherwise the row is
// consumed and *produced bytes are to be written. FlushEncode returns the
// final bytes placed at the start of the last EncodeRow's output buffer.
#pragma once

#include <cstdint>
#include <new>

#include "platform/host_abi.h"
#include "platform/runtime.h"

struct TiffDirectory;

class Codec {
 public:
  explicit Codec(TiffDirectory* dir) : directory(dir), rowLength(0), bitsPerPixel(1), rowFill(0) {}
  virtual ~Codec() = default;

  // Releases the object: its destructor, then its memory. Subclasses release
  // what they own in their destructors.
  virtual void Destroy();
  virtual ResultCode InitDecode();
  virtual ResultCode BeginDecodeChunk();
  virtual ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed);
  virtual ResultCode EndDecodeChunk();
  virtual ResultCode FinishDecode();
  virtual void Abort();
  virtual ResultCode InitEncode();
  virtual ResultCode BeginEncodeChunk();
  virtual ResultCode EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced);
  virtual ResultCode FinishEncode();
  virtual ResultCode FlushEncode();
  // Decodes a whole chunk held in one block of input straight into bytes of
  // contiguous rows, when the codec can; false when it cannot or the data is
  // not a complete chunk (the caller then decodes row by row from the start).
  virtual bool DecodeChunkWhole(uint8_t* destination, uint64_t bytes, const uint8_t* input, uint32_t length);
  // Encoding a whole chunk of contiguous rows in one call, for codecs that
  // compress faster that way: the output room a chunk of that many bytes
  // needs, 0 when the codec encodes it row by row. EncodeChunkWhole writes
  // the chunk's complete data (FlushEncode is then not called); false when it
  // could not, which leaves the codec ready to take the same rows through
  // EncodeRow.
  virtual uint64_t WholeChunkRoom(uint64_t bytes);
  virtual bool EncodeChunkWhole(const uint8_t* rows, uint64_t bytes, uint8_t* output, uint64_t room,
                                uint64_t* produced);

  TiffDirectory* directory;
  // Set by the caller to the row width in pixels before a chunk begins;
  // beginning the chunk turns it into bytes (and bitsPerPixel into 8).
  uint32_t rowLength;
  uint16_t bitsPerPixel;
  uint32_t rowFill;

 protected:
  // rowLength in bytes from pixels, then bitsPerPixel 8 (32-bit arithmetic).
  void RowLengthToBytes() {
    rowLength = static_cast<uint32_t>((uint64_t(rowLength) * bitsPerPixel + 7) / 8);
    bitsPerPixel = 8;
  }
};

// Objects of the codec families live in the runtime's memory.
template <typename T, typename... Args>
T* NewCodecObject(Args... args) {
  void* block = MKallocI(sizeof(T), 255);
  return block ? new (block) T(args...) : nullptr;
}
template <typename T>
void DeleteCodecObject(T* object) {
  object->~T();
  MKfree(object);
}
