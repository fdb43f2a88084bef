// Decodes any bytes with the Deflate row codec as the decoding loop drives
// it: input in pieces of any size and whole, rows of any size one after
// another, the engine told the chunk's size (a whole strip is then inflated
// in one call, streaming taking over when that fails) and not told, and
// through the whole-chunk path straight into the rows. Every way of handing
// the input over must give the same rows and results, a second chunk through
// the same codec the same as the first, and a chunk that the whole-chunk
// path decodes the same rows row by row.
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
  const RowsDecoded streamed = DecodeChunks(page, false, page.twice, data, size, page.piece);
  Check(DecodeChunks(page, true, false, data, size, page.piece) == streamed);
  if (page.piece != 0) {
    Check(DecodeChunks(page, false, false, data, size, 0) == streamed);
    Check(DecodeChunks(page, true, false, data, size, 0) == streamed);
  }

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
    Check(streamed.results.size() == page.rows);
    for (uint32_t y = 0; y < page.rows; ++y) {
      Check(streamed.results[y] == 0);
      Check(std::memcmp(streamed.rows[y].data(), rows.data() + uint64_t(y) * page.rowBytes, page.rowBytes) == 0);
    }
  }
  Check(!rc::IsFailure(codec->EndDecodeChunk()));
  Check(!rc::IsFailure(codec->FinishDecode()));
  return 0;
}
