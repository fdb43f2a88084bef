// Drives a row codec over one chunk the way the decoding loop does: the
// compressed bytes handed over in pieces of a given size (each piece in a
// buffer of its own, so that ASan sees a read past it), one destination row
// after another (each row in a buffer of its own, so that ASan sees a write
// past it), an empty piece once the data has run out, and the chunk ended at
// the first failure or warning. The codec's promises to the loop are checked
// on every call.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "container/tiff_directory.h"
#include "fuzz_codec.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"

namespace fuzzcodec {

inline bool EndsChunk(ResultCode r) { return rc::IsFailure(r) || rc::IsWarning(r); }

// What one pass over a chunk gave: each row asked for, as the codec left it,
// and the row's result (the last one ends the chunk when it is a failure or
// a warning). Two passes agree when the results do and so do the rows that
// were finished: what a codec leaves past its place in an unfinished row is
// not defined.
struct RowsDecoded {
  std::vector<std::vector<uint8_t>> rows;
  std::vector<ResultCode> results;
  bool operator==(const RowsDecoded& o) const {
    if (results != o.results) return false;
    for (size_t i = 0; i < results.size(); ++i)
      if (!EndsChunk(results[i]) && rows[i] != o.rows[i]) return false;
    return true;
  }
};

// Every row `fewer` finished, `more` finished the same way: for a decoder
// that may take data the other refuses, but must not read it differently.
inline bool FinishedRowsAgree(const RowsDecoded& fewer, const RowsDecoded& more) {
  for (size_t i = 0; i < fewer.results.size(); ++i) {
    if (EndsChunk(fewer.results[i])) return true;
    if (i >= more.results.size() || more.results[i] != fewer.results[i] || more.rows[i] != fewer.rows[i]) return false;
  }
  return more.results.size() == fewer.results.size();
}

// Decodes up to `rows` rows of `rowBytes` bytes (the codec has begun its
// chunk); piece 0 hands over everything at once.
inline RowsDecoded DecodeRows(Codec* codec, const uint8_t* data, size_t size, size_t piece, uint32_t rows,
                              uint32_t rowBytes) {
  RowsDecoded out;
  size_t at = 0;
  std::vector<uint8_t> block;
  const uint8_t* in = nullptr;
  uint32_t inLength = 0;
  // Each piece is copied into a buffer of exactly its size.
  auto next = [&]() -> bool {
    if (at >= size) return false;
    const size_t n = piece == 0 || size - at < piece ? size - at : piece;
    block.assign(data + at, data + at + n);
    in = block.data();
    inLength = uint32_t(n);
    at += n;
    return true;
  };
  if (!next()) {
    // An empty chunk: the loop reports it without calling the codec.
    return out;
  }
  for (uint32_t y = 0; y < rows; ++y) {
    out.rows.emplace_back(rowBytes, uint8_t(0xA5));
    uint8_t* row = out.rows.back().data();
    uint32_t consumed = 0;
    ResultCode st = codec->DecodeRow(row, in, inLength, &consumed);
    while (st == 1) {
      // "More input": the rest of the piece is the codec's (the loop does
      // not look at the count), and the next piece follows.
      if (!next()) {
        in += inLength;
        inLength = 0;
        st = codec->DecodeRow(row, in, 0, &consumed);
        if (st == 1) st = rc::kWarnDataEndedEarly;  // as the loop reports it
        consumed = 0;
        break;
      }
      st = codec->DecodeRow(row, in, inLength, &consumed);
    }
    Check(consumed <= inLength);
    in += consumed;
    inLength -= consumed;
    out.results.push_back(st);
    if (EndsChunk(st)) break;
  }
  return out;
}

// The page a row-codec target decodes, from the first bytes of its input:
// byte 0 bit 0 decodes a second chunk through the same codec; byte 1 the
// samples per pixel (bits 0-2, 1 to 8) and their bits (bits 3-5: 1, 2, 4, 8,
// 16, 32, 64, 12); bytes 2-3 the row width in pixels - 1 (mod 4096); byte 4
// the rows - 1; byte 5 the piece size (0: the whole chunk at once).
struct Page {
  uint16_t compression;
  bool twice;
  uint32_t width, rows, rowBytes;
  uint16_t bitsPerPixel;
  size_t piece;
};
constexpr size_t kPageHeader = 6;

inline Page ReadPage(uint16_t compression, const uint8_t* data) {
  static constexpr uint16_t kBits[8] = {1, 2, 4, 8, 16, 32, 64, 12};
  Page page;
  page.compression = compression;
  page.twice = data[0] & 1;
  const uint32_t samples = 1 + (data[1] & 7);
  page.bitsPerPixel = uint16_t(samples * kBits[(data[1] >> 3) & 7]);
  page.width = 1 + ((uint32_t(data[2]) << 8 | data[3]) % 4096);
  page.rowBytes = uint32_t((uint64_t(page.width) * page.bitsPerPixel + 7) / 8);
  page.rows = 1 + data[4];
  // At most 1 MiB of rows per pass.
  if (uint64_t(page.rows) * page.rowBytes > (1u << 20)) page.rows = (1u << 20) / page.rowBytes;
  if (page.rows == 0) page.rows = 1;
  page.piece = data[5];
  return page;
}

// The page's directory; `sized` gives the codec the chunk's rows (the LZW and
// Deflate engines then decode into a buffer of their own), else it streams.
inline DirectoryPtr PageDirectory(const Page& page, bool sized) {
  DirectoryPtr dir(CreateDirectory(nullptr, nullptr));
  Check(dir != nullptr);
  TiffDirectory* d = dir.get();
  d->ifdOffset = 8;  // read from a file
  d->compression = page.compression;
  d->imageWidth = d->tileWidth = page.width;
  d->imageLength = page.rows;
  d->tileLength = sized ? page.rows : 0;
  return dir;
}

// One codec over one or two chunks of the same bytes, in pieces of `piece`
// bytes; the second chunk must decode as the first.
inline RowsDecoded DecodeChunks(const Page& page, bool sized, bool twice, const uint8_t* data, size_t size,
                                size_t piece) {
  DirectoryPtr dir = PageDirectory(page, sized);
  Codec* raw = nullptr;
  Check(CreateDecoder(page.compression, dir.get(), &raw) == 0);
  CodecPtr codec(raw);
  RowsDecoded first;
  for (int chunk = 0; chunk < (twice ? 2 : 1); ++chunk) {
    codec->rowLength = page.width;
    codec->bitsPerPixel = page.bitsPerPixel;
    Check(codec->BeginDecodeChunk() == 0);
    Check(codec->rowLength == page.rowBytes);
    RowsDecoded got = DecodeRows(codec.get(), data, size, piece, page.rows, page.rowBytes);
    Check(!rc::IsFailure(codec->EndDecodeChunk()));
    if (chunk == 0)
      first = std::move(got);
    else
      Check(got == first);
  }
  Check(!rc::IsFailure(codec->FinishDecode()));
  return first;
}

}  // namespace fuzzcodec
