// Decodes any bytes with the Deflate row codec as the decoding loop drives
// it: input in pieces of any size and whole, rows of any size one after
// another, the engine told the chunk's size (a whole strip is then inflated
// in one call, streaming taking over when that fails) and not told, and
// through the whole-chunk path straight into the rows. Every way of handing
// the input over must give the same rows and results, a second chunk through
// the same codec the same as the first, and a chunk that the whole-chunk
// path decodes the same rows row by row (libdeflate's reading, where zlib's
// may stop earlier).
//
// Input: the page header of fuzz_rows.h (6 bytes), then the chunk.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_rows.h"

using namespace fuzzcodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPageHeader) return 0;
  const Page page = ReadPage(8, data);
  data += kPageHeader;
  size -= kPageHeader;
  // Streaming (zlib) in pieces and whole.
  const RowsDecoded streamed = DecodeChunks(page, false, page.twice, data, size, page.piece);
  if (page.piece != 0) Check(DecodeChunks(page, false, false, data, size, 0) == streamed);
  // Given the chunk's size and the whole stream in one piece, the engine
  // inflates it in one call (libdeflate), which takes some streams that zlib
  // refuses as damaged ("invalid literal/length code"): it may finish more
  // rows, never different ones. A first piece that does not hold the
  // whole stream is streamed by zlib.
  const RowsDecoded sizedWhole = DecodeChunks(page, true, false, data, size, 0);
  Check(FinishedRowsAgree(streamed, sizedWhole));
  if (page.piece != 0) Check(FinishedRowsAgree(streamed, DecodeChunks(page, true, false, data, size, page.piece)));

  // The whole-chunk path, into a buffer of exactly the chunk's rows.
  if (size == 0) return 0;
  DirectoryPtr dir = PageDirectory(page, true);
  Codec* raw = nullptr;
  Check(CreateDecoder(8, dir.get(), &raw) == 0);
  CodecPtr codec(raw);
  codec->rowLength = page.width;
  codec->bitsPerPixel = page.bitsPerPixel;
  Check(codec->BeginDecodeChunk() == 0);
  const std::vector<uint8_t> input(data, data + size);
  std::vector<uint8_t> rows(uint64_t(page.rows) * page.rowBytes);
  if (codec->DecodeChunkWhole(rows.data(), rows.size(), input.data(), uint32_t(size))) {
    // The same inflater as the sized whole piece: every row, the same bytes.
    Check(sizedWhole.results.size() == page.rows);
    for (uint32_t y = 0; y < page.rows; ++y) {
      Check(sizedWhole.results[y] == 0);
      Check(std::memcmp(sizedWhole.rows[y].data(), rows.data() + uint64_t(y) * page.rowBytes, page.rowBytes) == 0);
    }
  }
  Check(!rc::IsFailure(codec->EndDecodeChunk()));
  Check(!rc::IsFailure(codec->FinishDecode()));
  return 0;
}
