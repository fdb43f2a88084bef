/*
 * Copies rows unchanged, which makes the base class the codec for uncompressed data. Beginning a
 * chunk fixes the row length in bytes, and decoding then gathers each row over as many calls as
 * the input needs. The remaining hooks succeed without doing anything, and the whole-chunk calls
 * decline, which keeps callers on the row functions.
 */
#include "reading/codec.h"

#include <cstring>

void Codec::Destroy() { DeleteCodecObject(this); }
ResultCode Codec::InitDecode() { return rc::kOk; }

ResultCode Codec::BeginDecodeChunk() {
  // Ten pixels of 1 bit become (10 + 7) / 8 = 2 bytes. Since bitsPerPixel is then 8, beginning
  // another chunk leaves 2 unchanged.
  RowLengthToBytes();
  // A chunk that ended early leaves a partial row behind; the next chunk
  // starts with a row of its own.
  rowFill = 0;
  return rc::kOk;
}

ResultCode Codec::DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) {
  *consumed = 0;
  uint32_t n = rowLength - rowFill;
  if (inputLength < n) n = inputLength;
  if (n) std::memcpy(row + rowFill, input, n);
  rowFill += n;
  *consumed = n;
  // For a 100-byte row, 60 bytes of input return 1; of the next 70, only 40 are consumed and the
  // row is complete.
  if (rowFill < rowLength) return 1;
  rowFill = 0;
  return rc::kOk;
}

ResultCode Codec::EndDecodeChunk() { return rc::kOk; }
ResultCode Codec::FinishDecode() { return rc::kOk; }
void Codec::Abort() {}
ResultCode Codec::InitEncode() { return rc::kOk; }

ResultCode Codec::BeginEncodeChunk() {
  RowLengthToBytes();
  rowFill = 0;
  return rc::kOk;
}

ResultCode Codec::EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced) {
  uint32_t n = rowLength < outputSize ? rowLength : outputSize;
  if (n) std::memcpy(output, row, n);
  *produced = n;
  return rc::kOk;
}

ResultCode Codec::FinishEncode() { return rc::kOk; }
ResultCode Codec::FlushEncode() { return rc::kOk; }

bool Codec::DecodeChunkWhole(uint8_t*, uint64_t, const uint8_t*, uint32_t) { return false; }
uint64_t Codec::WholeChunkRoom(uint64_t) { return 0; }
bool Codec::EncodeChunkWhole(const uint8_t*, uint64_t, uint8_t*, uint64_t, uint64_t*) { return false; }
