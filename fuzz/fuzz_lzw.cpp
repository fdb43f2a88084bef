// Decodes any bytes with the LZW row codec as the decoding loop drives it:
// input in pieces of any size and whole, rows of any size one after another,
// the engine told the chunk's size (it then decodes into a buffer of its own)
// and not told (it streams into the rows). Both bit orders are reached: the
// engine tells a new-style stream from an old-style one by its first bytes.
// Every way of handing the input over must give the same rows and results,
// and a second chunk through the same codec the same as the first.
//
// Input: the page header of fuzz_rows.h (6 bytes), then the chunk.
#include <cstdint>

#include "fuzz_rows.h"

using namespace fuzzcodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPageHeader) return 0;
  const Page page = ReadPage(5, data);
  data += kPageHeader;
  size -= kPageHeader;
  const RowsDecoded streamed = DecodeChunks(page, false, page.twice, data, size, page.piece);
  Check(DecodeChunks(page, true, false, data, size, page.piece) == streamed);
  if (page.piece != 0) {
    Check(DecodeChunks(page, false, false, data, size, 0) == streamed);
    Check(DecodeChunks(page, true, false, data, size, 0) == streamed);
  }
  return 0;
}
