// ZSTD row codec: each strip or tile is one Zstandard frame of the stored
// rows, with horizontal differencing undone outside, as for
// Deflate.
//
// Writers that stream the data leave the frame's content size out, so the
// decoder's window follows the frame header (bounded by the engine); a frame
// that ends before the chunk's rows are full leaves the rest of the chunk to
// the loop's data-ended-early warning, and bytes after the frame are ignored.
// A damaged frame ends its chunk with the same warning, keeping the rows
// decoded before the damage.
#include "codecs/zstd_codec.h"

ResultCode ZstdCodec::InitDecode() { return engine.InitDecompress() != 0 ? rc::kDecompressInitError : rc::kOk; }
