// LZMA row codec: each strip or tile is one .xz stream (the container with
// stream and block headers, not a raw LZMA1 stream) of the stored rows, with
// horizontal differencing undone outside, as for Deflate.
//
// The dictionary that a stream's block header names is allocated whole by the
// decoder, and writers name their preset's (8 MiB by default, 64 MiB at the
// highest preset) whatever the strip's size. The decoder's memory is bounded
// per stream to what the highest preset needs; a stream that claims more is
// treated as damaged. A damaged stream ends its chunk with the loop's
// data-ended-early warning, keeping the rows decoded before the damage.
#include "codecs/lzma_codec.h"

namespace {
// The highest preset's 64 MiB dictionary plus the decoder's own state.
constexpr uint64_t kDecoderMemoryLimit = uint64_t(80) << 20;
}  // namespace

ResultCode LzmaCodec::InitDecode() {
  return engine.InitDecompress(kDecoderMemoryLimit) != 0 ? rc::kDecompressInitError : rc::kOk;
}
