// LZW row codec: hands rows and compressed pieces to the LZW engine, one
// coding step at a time.
//
// The engine keeps its own place in the input: a row that completes in the
// middle of a piece reports 0 bytes consumed, and the next row goes on from
// the engine's position; only when a piece is used up does the codec report
// it consumed and take the next one. Rows after EndOfInformation are zero.
// While encoding, the output buffer is filled across rows; the final codes
// (string in progress, EndOfInformation) are written by FlushEncode.
#include "codecs/lzw_codec.h"

#include <cstring>

#include "container/tiff_directory.h"

LzwCodec::LzwCodec(TiffDirectory* dir) : Codec(dir), state(0) {}

ResultCode LzwCodec::BeginDecodeChunk() {
  RowLengthToBytes();
  state = 3;
  rowFill = 0;
  // Rows per strip (or tile length) bounds the bytes of a chunk.
  engine.SetExpectedOutput(directory ? uint64_t(rowLength) * directory->tileLength : 0);
  return engine.StartDecompress(1) != 0 ? rc::kDecompressInitError : rc::kOk;
}

ResultCode LzwCodec::DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) {
  *consumed = 0;
  if (state & 1) {
    engine.input = input;
    engine.inputLength = inputLength;
    engine.inputPosition = 0;
  }
  if (state & 2) {
    engine.output = row + rowFill;
    engine.outputLength = rowLength - rowFill;
    engine.outputPosition = 0;
  }
  for (;;) {
    int r = engine.Decompress();
    switch (r) {
      case LZWControl::kInputUsedUp:
        *consumed = inputLength;
        rowFill = engine.outputPosition;
        if (rowFill < rowLength) {
          state = 1;
          return 1;
        }
        [[fallthrough]];
      case LZWControl::kOutputFull:
      case LZWControl::kProgress:
        rowFill = engine.outputPosition;
        if (rowFill < rowLength) continue;
        rowFill = 0;
        state = 2;
        return rc::kOk;
      case LZWControl::kEndOfInformation: {
        // After an earlier end the engine no longer writes into this row.
        uint32_t from = rowFill >= rowLength ? 0 : engine.outputPosition;
        if (from < rowLength) std::memset(row + from, 0, rowLength - from);
        state = 0;
        rowFill = rowLength;
        return 3;
      }
      default:
        return rc::kWarnDataEndedEarly;
    }
  }
}

ResultCode LzwCodec::BeginEncodeChunk() {
  RowLengthToBytes();
  state = 3;
  rowFill = 0;
  return engine.StartCompress() != 0 ? rc::kCompressInitError : rc::kOk;
}

ResultCode LzwCodec::EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced) {
  *produced = 0;
  if (state & 2) {
    engine.output = output;
    engine.outputLength = outputSize;
    engine.outputPosition = 0;
  }
  if (rowFill >= rowLength) {
    rowFill = 0;
    state = 1;
    return rc::kOk;
  }
  if (state & 1) {
    engine.input = row;
    engine.inputLength = rowLength;
    engine.inputPosition = 0;
  }
  switch (engine.Compress()) {
    case LZWControl::kInputConsumed:
      state = 1;
      rowFill = engine.inputPosition;
      if (rowFill < rowLength) return 1;
      rowFill = 0;
      return rc::kOk;
    case LZWControl::kEncodeOutputFull:
    case LZWControl::kEncodeOutputFullPending:
      *produced = outputSize;
      state = 2;
      rowFill = engine.inputPosition;
      return 2;
    case LZWControl::kEnded:
      state = 0;
      rowFill = rowLength;
      return 3;
    default:
      return rc::kCompressError;
  }
}

ResultCode LzwCodec::FinishEncode() {
  engine.FinishCompress();
  return rc::kOk;
}

ResultCode LzwCodec::FlushEncode() {
  // The writer writes what this returns before FinishEncode, so the stream is
  // ended here; FinishCompress is idempotent.
  engine.FinishCompress();
  return engine.outputPosition;
}
