// Row decoding over a streaming decompression engine whose Decompress step
// reports progress (0), the end of the stream (1), a data error (-3) or no
// progress (-5), and whose place in the input and output the engine keeps
// itself: the adapter of the ZSTD and LZMA codecs. Reading only; saving with
// these compressions is refused.
//
// A chunk whose first piece holds its whole stream (the loop reads these
// chunks in one block) is decoded in one engine call into a buffer of the
// chunk's rows, and its rows are handed out from there; when that call fails
// (a cut or damaged stream, more rows than the chunk has), the engine streams
// the chunk from its first byte, so partial rows behave as in streaming.
#pragma once

#include <cstring>

#include "container/tiff_directory.h"
#include "reading/codec.h"

template <typename Engine>
class StreamRowCodec : public Codec {
 public:
  explicit StreamRowCodec(TiffDirectory* dir)
      : Codec(dir), state(0), whole(nullptr), wholeCapacity(0), wholeLength(0), wholePosition(0), firstCall(false) {}
  ~StreamRowCodec() override { MKfree(whole); }

  ResultCode BeginDecodeChunk() override {
    state = 3;
    rowFill = 0;
    RowLengthToBytes();
    wholeLength = wholePosition = 0;
    firstCall = true;
    return engine.Reset() == 0 ? rc::kOk : rc::kDecompressInitError;
  }

  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override {
    *consumed = 0;
    if (firstCall) {
      firstCall = false;
      FirstInput(inputLength);
      if (inputLength && DecodeWhole(input, inputLength)) {
        // The whole piece was the stream; later pieces are ignored as after
        // the end of a stream.
        *consumed = inputLength;
      }
    }
    if (wholeLength) {
      const uint64_t left = wholeLength - wholePosition;
      const uint32_t n = left < rowLength - rowFill ? uint32_t(left) : rowLength - rowFill;
      std::memcpy(row + rowFill, whole + wholePosition, n);
      wholePosition += n;
      rowFill += n;
      if (rowFill < rowLength) {
        *consumed = inputLength;
        return 1;
      }
      rowFill = 0;
      return rc::kOk;
    }
    if (state & 2) engine.SetOutBuffer(row + rowFill, rowLength - rowFill);
    if (!(state & 1) && engine.RemainingInput() == 0) {
      // What is left of the piece by the caller's count, the engine has
      // already taken.
      *consumed = inputLength;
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
      // The decoder's memory was refused: the page cannot be read whole.
      if (r == Engine::kMemoryError) return rc::kOutOfMemory;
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
  // The chunk decoded in one call: wholeLength bytes, handed out up to
  // wholePosition; 0 while streaming.
  uint8_t* whole;
  uint64_t wholeCapacity, wholeLength, wholePosition;
  bool firstCall;

 protected:
  // Called with the length of the chunk's first piece (the loop reads these
  // chunks whole) before the engine sees it.
  virtual void FirstInput(uint32_t /*length*/) {}
  // The chunk's rows: never more than the page has, whatever the rows per
  // strip or tile length claim.
  uint32_t ChunkRows() const {
    if (!directory) return 0;
    return directory->tileLength < directory->imageLength ? directory->tileLength : directory->imageLength;
  }

 private:
  // Streams no larger than this are decoded in one call, into a buffer of at
  // most kWholeRatio bytes per input byte: real strips come nowhere near it,
  // and a few bytes claiming a large page's rows stream instead of making
  // the buffer take them.
  static constexpr uint64_t kWholeLimit = uint64_t(64) << 20;
  static constexpr uint64_t kWholeRatio = 1024;

  bool DecodeWhole(const uint8_t* input, uint32_t inputLength) {
    if (!directory) return false;
    const uint64_t bytes = uint64_t(rowLength) * ChunkRows();
    if (bytes == 0 || bytes > kWholeLimit || bytes > kWholeRatio * inputLength) return false;
    if (bytes > wholeCapacity) {
      MKfree(whole);
      wholeCapacity = 0;
      whole = static_cast<uint8_t*>(MKallocI(bytes, 255));
      if (!whole) return false;
      wholeCapacity = bytes;
    }
    uint64_t produced = 0;
    if (engine.DecompressAll(input, inputLength, whole, bytes, &produced) != 0 || produced == 0) return false;
    wholeLength = produced;
    return true;
  }
};
