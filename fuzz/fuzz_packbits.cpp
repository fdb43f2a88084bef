// Decodes any bytes with the PackBits row codec as the decoding loop drives
// it (input in pieces of any size and whole, rows of any size one after
// another, a second chunk through the same codec) and checks every row
// against a plain reading of the packets: the chunk's packets make one run of
// bytes, packets running on from one row into the next, header 128 skipped,
// and the rows are that run cut into rows; the first row the data does not
// finish ends the chunk with the data-ended-early warning.
//
// Input: the page header of fuzz_rows.h (6 bytes), then the chunk.
#include <cstdint>
#include <vector>

#include "fuzz_rows.h"

using namespace fuzzcodec;

namespace {

std::vector<uint8_t> Unpack(const uint8_t* data, size_t size, uint64_t most) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at < size && out.size() < most) {
    const uint32_t h = data[at++];
    if (h < 128) {
      for (uint32_t k = 0; k <= h && at < size; ++k) out.push_back(data[at++]);
    } else if (h > 128) {
      if (at == size) break;
      out.insert(out.end(), 257 - h, data[at++]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPageHeader) return 0;
  const Page page = ReadPage(32773, data);
  data += kPageHeader;
  size -= kPageHeader;
  const RowsDecoded got = DecodeChunks(page, true, page.twice, data, size, page.piece);
  if (page.piece != 0) Check(DecodeChunks(page, true, false, data, size, 0) == got);

  const std::vector<uint8_t> bytes = Unpack(data, size, uint64_t(page.rows) * page.rowBytes);
  RowsDecoded expected;
  if (size != 0) {
    for (uint32_t y = 0; y < page.rows; ++y) {
      expected.rows.emplace_back(page.rowBytes, uint8_t(0));
      if (bytes.size() < uint64_t(y + 1) * page.rowBytes) {
        expected.results.push_back(rc::kWarnDataEndedEarly);
        break;
      }
      std::copy(bytes.begin() + uint64_t(y) * page.rowBytes, bytes.begin() + uint64_t(y + 1) * page.rowBytes,
                expected.rows.back().begin());
      expected.results.push_back(0);
    }
  }
  Check(got == expected);
  return 0;
}
