// The fax engine alone. Decoding: any bytes, with any combination of the
// mode flags, handed over in pieces of any size into rows that each sit in a
// buffer of their own (ASan sees a write past a row); every call must make
// progress and report no more pixels than the row has. Encoding: any rows,
// with the flags of each TIFF compression and any output buffer size, are
// decoded back to the same rows.
//
// Input: byte 0 bit 7 picks encoding; bytes 0-1 the mode flags (decoding) or
// the scheme (encoding); bytes 2-3 the width (1 to 3000); byte 4 the rows (1 to
// 16); byte 5 the piece or output buffer size (0: the whole); the rest is the
// compressed data, or the rows as (colour, run length) pairs.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/codec_library.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Decodes `rows` rows of data in pieces; returns them (each row (w+7)/8 bytes).
std::vector<std::vector<uint8_t>> DecodeRows(uint32_t flags, uint32_t width, uint32_t rows, const uint8_t* data,
                                             size_t size, size_t piece) {
  DSCCITTCodec e;
  e.modeFlags = flags & ~DSCCITTCodec::kEncoding;
  Check(e.SetSize(width, 1) == 0);
  Check(e.PreDecode() == 0);
  const uint32_t rowBytes = (width + 7) / 8;
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  bool ended = false;
  auto next = [&]() {
    const size_t n = piece == 0 || size - at < piece ? size - at : piece;
    // Each piece in a buffer of its own.
    static thread_local std::vector<uint8_t> buffer;
    buffer.assign(data + at, data + at + n);
    e.input = buffer.data();
    e.inputLength = uint32_t(n);
    e.inputBits = e.inputBytes = 0;
    at += n;
    return n;
  };
  next();
  for (uint32_t y = 0; y < rows; ++y) {
    std::vector<uint8_t> row(rowBytes, 0xA5);
    e.output = row.data();
    e.outputLength = rowBytes;
    e.outputBits = e.outputBytes = 0;
    uint64_t pixels = 0;
    int r = 0;
    for (int calls = 0;; ++calls) {
      Check(calls < 1 << 20);
      r = e.Decode();
      pixels += e.pixelsProduced;
      Check(pixels <= width);
      Check(e.inputBytes <= e.inputLength);
      if (r != DSCCITTCodec::kNeedsInput) break;
      if (ended) break;
      if (at == size) {
        ended = true;
        r = e.DataEnded();
        break;
      }
      next();
    }
    if (r == DSCCITTCodec::kRowComplete) Check(e.outputBytes == rowBytes);
    out.push_back(std::move(row));
    if (r != DSCCITTCodec::kRowComplete) break;
  }
  return out;
}

// The flags of compressions 2, 32771, 3 (T4Options 0, 1, 4, 5) and 4.
constexpr uint32_t kSchemes[] = {0x0A09, 0x0A0B, 0x0288, 0x0688, 0x0289, 0x0689, 0x0C08};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const bool encode = data[0] & 0x80;
  const uint32_t width = 1 + ((uint32_t(data[2]) << 8 | data[3]) % 3000);
  const uint32_t rows = 1 + data[4] % 16;
  const size_t piece = data[5];
  data += 6;
  size -= 6;
  if (!encode) {
    // Any flags, also combinations no TIFF compression gives.
    const uint32_t flags = (uint32_t(data[-6] & 0x7F) << 8 | data[-5]) & 0x1FFF;
    DecodeRows(flags, width, rows, data, size, piece);
    return 0;
  }
  const uint32_t flags = kSchemes[data[-5] % 7];
  const uint32_t rowBytes = (width + 7) / 8;
  std::vector<std::vector<uint8_t>> image(rows, std::vector<uint8_t>(rowBytes, 0));
  size_t at = 0;
  for (uint32_t y = 0; y < rows; ++y) {
    uint32_t x = 0, colour = 0;
    while (x < width) {
      uint32_t run = width - x;
      if (at + 1 < size) {
        colour = data[at] & 1;
        run = 1 + (data[at + 1] | (data[at] & 0x0E) << 7) % (width + 1);
        at += 2;
      }
      for (uint32_t i = 0; i < run && x < width; ++i, ++x)
        if (colour) image[y][x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  DSCCITTCodec e;
  e.modeFlags = flags | DSCCITTCodec::kEncoding;
  Check(e.SetSize(width, rows) == 0);
  Check(e.PreEncode() == 0);
  const uint32_t outputSize = piece ? uint32_t(piece) : 4096;
  std::vector<uint8_t> strip, buffer(outputSize);
  e.output = buffer.data();
  e.outputLength = outputSize;
  e.outputBits = e.outputBytes = 0;
  for (uint32_t y = 0; y < rows; ++y) {
    e.input = image[y].data();
    e.inputLength = width;
    e.inputBits = e.inputBytes = 0;
    for (int calls = 0;; ++calls) {
      Check(calls < 1 << 20);
      const int r = e.Encode();
      Check(e.outputBytes <= outputSize);
      if (r == DSCCITTCodec::kOutputFull) {
        // Only a completely full buffer is handed back.
        Check(e.outputBytes == outputSize);
        strip.insert(strip.end(), buffer.begin(), buffer.end());
        e.outputBytes = 0;
        continue;
      }
      Check(r == (y + 1 == rows ? DSCCITTCodec::kFinished : DSCCITTCodec::kInputConsumed));
      break;
    }
  }
  strip.insert(strip.end(), buffer.begin(), buffer.begin() + e.outputBytes);
  const std::vector<std::vector<uint8_t>> back = DecodeRows(flags, width, rows, strip.data(), strip.size(), piece);
  Check(back.size() == rows);
  for (uint32_t y = 0; y < rows; ++y) Check(back[y] == image[y]);
  return 0;
}
