// Deflate row codec: one zlib stream per strip or tile.
//
// Decoding keeps the engine's place in the input between rows (a row that
// ends inside a piece consumes 0 bytes); a data error resynchronises at the
// next full-flush point. Encoding ends every row with a sync flush, so each
// row's bytes are complete when EncodeRow returns, and FlushEncode writes the
// final block and the Adler-32 value. A strip whose rows are all at hand
// (up to 256 MiB of them) is compressed in one engine call instead, without
// the flush points.
#include "codecs/deflate_codec.h"

#include "container/tiff_directory.h"

namespace {
constexpr int kFullFlush = 3;  // inflate treats it as a plain step
constexpr int kSyncFlush = 2;
constexpr int kFinish = 4;
}  // namespace

DeflateCodec::DeflateCodec(TiffDirectory* dir) : Codec(dir), state(0), lastOutput(nullptr), lastOutputSize(0) {}

ResultCode DeflateCodec::InitDecode() {
  return engine.InitDecompress(15) != 0 ? rc::kDecompressInitError : rc::kOk;
}

ResultCode DeflateCodec::BeginDecodeChunk() {
  state = 3;
  rowFill = 0;
  RowLengthToBytes();
  engine.Reset();
  // Rows per strip (or tile length) is only an upper bound of the rows a
  // chunk holds; the engine uses it to inflate a whole strip in one call.
  engine.SetExpectedOutput(directory ? uint64_t(rowLength) * directory->tileLength : 0);
  return rc::kOk;
}

ResultCode DeflateCodec::DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) {
  *consumed = 0;
  if (state & 2) engine.SetOutBuffer(row + rowFill, rowLength - rowFill);
  if (!(state & 1) && engine.RemainingInput() == 0) {
    state = 1;
    return 1;
  }
  if (state & 1) engine.SetInBuffer(input, inputLength);
  for (;;) {
    int r = engine.Decompress(kFullFlush);
    if (r == DZip::kStreamEnd || r == DZip::kBufferError) {
      *consumed = inputLength;
      rowFill = rowLength - engine.RemainingOutput();
      if (rowFill < rowLength) {
        state = 1;
        return 1;
      }
      rowFill = 0;
      state = 2;
      return rc::kOk;
    }
    if (r == DZip::kOk) {
      rowFill = rowLength - engine.RemainingOutput();
      if (rowFill >= rowLength) {
        rowFill = 0;
        state = 2;
        return rc::kOk;
      }
      continue;
    }
    if (r == DZip::kDataError) {
      engine.DecompressSync();
      rowFill = rowLength - engine.RemainingOutput();
      if (rowFill < rowLength) continue;
      state = 2;
      rowFill = 0;
      return rc::kOk;
    }
    return rc::kWarnDataEndedEarly;
  }
}

ResultCode DeflateCodec::FinishDecode() {
  engine.End();
  return rc::kOk;
}

void DeflateCodec::Abort() { engine.End(); }

namespace {
int ZlibLevel(const TiffDirectory* d) {
  const uint32_t level = d ? d->compressionLevel : 0xFFFFFFFFu;
  return level <= 9 ? int(level) : -1;
}
// Strips up to this size are compressed whole: the rows and their
// compressed form are held at once.
constexpr uint64_t kWholeStripLimit = uint64_t(256) << 20;
}  // namespace

ResultCode DeflateCodec::InitEncode() {
  const int zlevel = ZlibLevel(directory);
  return engine.InitCompress(zlevel, 8, 15, 9, 0) != 0 ? rc::kCompressInitError : rc::kOk;
}

ResultCode DeflateCodec::BeginEncodeChunk() {
  state = 3;
  rowFill = 0;
  RowLengthToBytes();
  engine.Reset();
  return rc::kOk;
}

ResultCode DeflateCodec::EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced) {
  lastOutput = output;
  lastOutputSize = outputSize;
  *produced = 0;
  engine.SetOutBuffer(output, outputSize);
  if (rowFill >= rowLength) {
    if (state == 2) {
      // The row was taken in but the buffer filled up: the rest of its bytes
      // are still in the engine and come out now, so that none are left for
      // the final block to carry.
      engine.SetInBuffer(nullptr, 0);
      int r = engine.Compress(kSyncFlush);
      if (r != DZip::kOk && r != DZip::kBufferError) return rc::kCompressError;
      if (engine.RemainingOutput() == 0) {
        *produced = outputSize;
        return 2;
      }
      *produced = outputSize - engine.RemainingOutput();
      state = 0;
    }
    rowFill = 0;
    return rc::kOk;
  }
  engine.SetInBuffer(row + rowFill, rowLength - rowFill);
  for (;;) {
    int r = engine.Compress(kSyncFlush);
    if (r != DZip::kOk) {
      *produced = outputSize - engine.RemainingOutput();
      return rc::kCompressError;
    }
    if (engine.RemainingOutput() == 0) {
      rowFill = rowLength - engine.RemainingInput();
      *produced = outputSize;
      state = 2;
      return 2;
    }
    if (engine.RemainingInput() != 0) continue;
    *produced = outputSize - engine.RemainingOutput();
    rowFill = 0;
    return rc::kOk;
  }
}

ResultCode DeflateCodec::FinishEncode() {
  engine.End();
  return rc::kOk;
}

ResultCode DeflateCodec::FlushEncode() {
  engine.SetOutBuffer(lastOutput, lastOutputSize);
  engine.Compress(kFinish);
  return lastOutputSize - engine.RemainingOutput();
}

bool DeflateCodec::DecodeChunkWhole(uint8_t* destination, uint64_t bytes, const uint8_t* input, uint32_t length) {
  return engine.DecompressInto(input, length, destination, bytes) == 0;
}

uint64_t DeflateCodec::WholeChunkRoom(uint64_t bytes) {
  return bytes == 0 || bytes > kWholeStripLimit ? 0 : DZip::CompressBound(bytes);
}

bool DeflateCodec::EncodeChunkWhole(const uint8_t* rows, uint64_t bytes, uint8_t* output, uint64_t room,
                                    uint64_t* produced) {
  return engine.CompressInto(rows, bytes, output, room, ZlibLevel(directory), produced) == 0;
}
