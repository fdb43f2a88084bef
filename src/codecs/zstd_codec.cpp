// ZSTD row codec: each strip or tile is one Zstandard frame of the stored
// rows, with horizontal differencing undone outside, as for
// Deflate.
//
// Writers that stream the data leave the frame's content size out, so the
// decoder's window follows the frame header. A frame decoded whole into the
// chunk's rows needs none; a streamed one (a damaged frame, or a chunk too
// large to decode whole) may declare 8 MiB (what the levels up to 19 use), or
// more only as far as the chunk's rows and its bytes can fill a window (a
// block gives at most 128 KiB from at least 4 bytes): a few damaged bytes
// cannot make the decoder take 128 MiB. A frame
// that ends before the chunk's rows are full leaves the rest of the chunk to
// the loop's data-ended-early warning, and bytes after the frame are ignored.
// A damaged frame ends its chunk with the same warning, keeping the rows
// decoded before the damage.
#include "codecs/zstd_codec.h"

namespace {
constexpr uint64_t kWindowFloor = uint64_t(8) << 20;
}  // namespace

ResultCode ZstdCodec::InitDecode() { return engine.InitDecompress() != 0 ? rc::kDecompressInitError : rc::kOk; }

void ZstdCodec::FirstInput(uint32_t length) {
  constexpr uint64_t kBlockRatio = (uint64_t(128) << 10) / 4;
  uint64_t window = uint64_t(rowLength) * ChunkRows();
  if (window > kBlockRatio * length) window = kBlockRatio * length;
  engine.SetWindowLimit(window > kWindowFloor ? window : kWindowFloor);
}
