/*
 * Expands code bytes into 4-bit pixels; the top two bits of each choose a run, three 2-bit
 * differences, two 3-bit differences or a raw value. DecodeRow keeps the row position and previous
 * pixel in locals and saves them when the input ends mid-row, so the next piece resumes there.
 * Pixels a code yields past the row's end are dropped, not carried over.
 */
#include "codecs/thunderscan_codec.h"

#include <cstring>

#include "container/tiff_directory.h"

namespace {
// Differences by field value; kSkip writes no pixel.
constexpr int kSkip = 100;
constexpr int kTwoBit[4] = {0, 1, kSkip, -1};
constexpr int kThreeBit[8] = {0, 1, 2, 3, kSkip, -3, -2, -1};
}  // namespace

ResultCode ThunderScanCodec::InitDecode() {
  if (!directory || directory->bitsPerSample != 4) return rc::kUnsupportedCompression;
  return rc::kOk;
}

ResultCode ThunderScanCodec::BeginDecodeChunk() {
  lastPixel = 0;
  rowFill = 0;
  // rowLength stays in pixels; never more than the row's bytes hold (the row
  // has bitsPerPixel bits per pixel, this codec writes 4).
  if (bitsPerPixel < 4) rowLength = uint32_t((uint64_t(rowLength) * bitsPerPixel + 7) / 8 * 2);
  return rc::kOk;
}

ResultCode ThunderScanCodec::DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) {
  uint32_t fill = rowFill;
  const uint32_t length = rowLength;
  uint8_t last = lastPixel;
  auto store = [&](uint32_t v) {
    if (fill >= length) return;
    // The even pixel assigns the whole byte, clearing the low nibble, so the odd one can be ORed
    // in without zeroing the row first.
    if (fill & 1)
      row[fill >> 1] |= uint8_t(v);
    else
      row[fill >> 1] = uint8_t(v << 4);
    ++fill;
  };
  uint32_t used = 0;
  while (used < inputLength && fill < length) {
    const uint32_t b = input[used++];
    switch (b >> 6) {
      case 0: {
        uint32_t n = b & 0x3F;
        if (n > length - fill) n = length - fill;
        // An odd position fills its half byte first, so memset starts on a byte: at pixel 3, a run
        // of 6 stores one, sets bytes 2 and 3, then stores one.
        if (n && (fill & 1)) {
          store(last);
          --n;
        }
        // Whole bytes of two run pixels, then a last pixel alone.
        const uint32_t pairs = n >> 1;
        // Times 17 puts the pixel in both nibbles: 5 becomes 0x55.
        if (pairs) std::memset(row + (fill >> 1), last * 17, pairs);
        fill += 2 * pairs;
        if (n & 1) store(last);
        break;
      }
      case 1:
        for (int shift = 4; shift >= 0; shift -= 2) {
          const int d = kTwoBit[(b >> shift) & 3];
          if (d == kSkip) continue;
          // Differences wrap modulo 16: 15 + 1 gives 0, 0 - 1 gives 15.
          last = uint8_t((last + d) & 0x0F);
          store(last);
        }
        break;
      case 2:
        for (int shift = 3; shift >= 0; shift -= 3) {
          const int d = kThreeBit[(b >> shift) & 7];
          if (d == kSkip) continue;
          last = uint8_t((last + d) & 0x0F);
          store(last);
        }
        break;
      default:
        last = uint8_t(b & 0x0F);
        store(last);
        break;
    }
  }
  *consumed = used;
  if (fill < length) {
    rowFill = fill;
    lastPixel = last;
    return 1;
  }
  rowFill = 0;
  lastPixel = 0;
  return rc::kOk;
}
