// Row decoding over a streaming decompression engine whose Decompress step
// reports progress (0), the end of the stream (1), a data error (-3) or no
// progress (-5), and whose place in the input and output the engine keeps
// itself: the adapter of the ZSTD and LZMA codecs. Reading only; saving with
// these compressions is refused.
#pragma once

#include "reading/codec.h"

template <typename Engine>
class StreamRowCodec : public Codec {
 public:
  explicit StreamRowCodec(TiffDirectory* dir) : Codec(dir), state(0) {}

  ResultCode BeginDecodeChunk() override {
    state = 3;
    rowFill = 0;
    RowLengthToBytes();
    return engine.Reset() == 0 ? rc::kOk : rc::kDecompressInitError;
  }

  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override {
    *consumed = 0;
    if (state & 2) engine.SetOutBuffer(row + rowFill, rowLength - rowFill);
    if (!(state & 1) && engine.RemainingInput() == 0) {
      state = 1;
      return 1;
    }
    if (state & 1) engine.SetInBuffer(input, inputLength);
    state = 0;
    for (;;) {
      const int r = engine.Decompress();
      rowFill = rowLength - engine.RemainingOutput();
      if (rowFill >= rowLength) {
        // The engine keeps its place in the piece: nothing to skip here.
        rowFill = 0;
        state = 2;
        return rc::kOk;
      }
      if (r == Engine::kOk) continue;
      if (r == Engine::kStreamEnd || r == Engine::kBufferError) {
        // The piece is used up (after the end of the stream, further pieces
        // are taken and ignored until the chunk's data runs out).
        *consumed = inputLength;
        state = 1;
        return 1;
      }
      // Damaged data: the rows so far stay, the chunk ends with the warning.
      return rc::kWarnDataEndedEarly;
    }
  }

  ResultCode FinishDecode() override {
    engine.End();
    return rc::kOk;
  }
  void Abort() override { engine.End(); }
  ResultCode InitEncode() override { return rc::kUnsupportedCompression; }

  // A complete chunk in one block decodes straight into the host's rows.
  bool DecodeChunkWhole(uint8_t* destination, uint64_t bytes, const uint8_t* input, uint32_t length) override {
    return engine.DecompressInto(input, length, destination, bytes) == 0;
  }

  // Bit 0: hand the caller's input to the engine on the next call; bit 1: hand
  // the row.
  uint32_t state;
  Engine engine;
};
