// PackBits row codec.
//
// Packets: header n = 0..127 is followed by n + 1 literal bytes; 129..255 by
// one byte repeated 257 - n times; 128 has no data and is skipped. Writers
// should code every row on its own, but files in the wild have packets that
// run past the end of a row (some writers size their rows differently, for
// example for subsampled YCbCr tiles): such a packet goes on into the next
// row, as other readers take it, so no byte of the strip is lost.
// The encoder never writes header 128, makes two equal neighbours a repeat
// packet and leaves single bytes in literal packets.
#include "codecs/packbits_codec.h"

#include <cstring>

PackBitsCodec::PackBitsCodec(TiffDirectory* dir) : Codec(dir), state(0), count(0), runByte(0) {}

ResultCode PackBitsCodec::BeginDecodeChunk() {
  state = 0;
  rowFill = 0;
  count = 0;
  RowLengthToBytes();
  return rc::kOk;
}

ResultCode PackBitsCodec::DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) {
  uint32_t used = 0;
  while (rowFill < rowLength) {
    if (state == kLiteral) {
      uint32_t m = count < rowLength - rowFill ? count : rowLength - rowFill;
      if (m > inputLength - used) m = inputLength - used;
      if (m == 0) break;  // the packet goes on in the next piece of input
      std::memcpy(row + rowFill, input + used, m);
      rowFill += m;
      used += m;
      count -= m;
      if (count == 0) state = kHeader;
      continue;
    }
    if (state == kRepeat) {
      const uint32_t m = count < rowLength - rowFill ? count : rowLength - rowFill;
      std::memset(row + rowFill, runByte, m);
      rowFill += m;
      count -= m;
      if (count == 0) state = kHeader;
      continue;
    }
    if (used == inputLength) break;
    if (state == kRepeatValue) {
      runByte = input[used++];
      state = kRepeat;
      continue;
    }
    // Whole packets that lie inside both the input and the row, without the
    // state machine's round trips: the common case of every row.
    while (used + 1 < inputLength && rowFill < rowLength) {
      const uint32_t h = input[used];
      if (h < 128) {
        const uint32_t n = h + 1;
        if (n > inputLength - used - 1 || n > rowLength - rowFill) break;
        // Packets are copied in fixed 16-byte blocks where both sides have room
        // for the last one (the bytes past the packet are rewritten by the
        // next): short variable copies cost far more than the bytes.
        const uint32_t rounded = (n + 15) & ~15u;
        if (rowLength - rowFill >= rounded && inputLength - used - 1 >= rounded) {
          for (uint32_t k = 0; k < n; k += 16) std::memcpy(row + rowFill + k, input + used + 1 + k, 16);
        } else {
          std::memcpy(row + rowFill, input + used + 1, n);
        }
        used += n + 1;
        rowFill += n;
      } else if (h > 128) {
        const uint32_t n = 257 - h;
        if (n > rowLength - rowFill) break;
        if (n <= 16 && rowLength - rowFill >= 16)
          std::memset(row + rowFill, input[used + 1], 16);
        else
          std::memset(row + rowFill, input[used + 1], n);
        used += 2;
        rowFill += n;
      } else {
        ++used;
      }
    }
    if (used == inputLength || rowFill == rowLength) continue;
    const uint32_t h = input[used++];
    if (h < 128) {
      state = kLiteral;
      count = h + 1;
    } else if (h > 128) {
      state = kRepeatValue;
      count = 257 - h;
    }
  }
  *consumed = used;
  if (rowFill < rowLength) return 1;
  rowFill = 0;
  return rc::kOk;
}

ResultCode PackBitsCodec::BeginEncodeChunk() {
  rowFill = 0;
  state = 0;
  count = 0;
  RowLengthToBytes();
  return rc::kOk;
}

ResultCode PackBitsCodec::EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced) {
  *produced = 0;
  if (outputSize == 0) return 2;
  uint32_t o = 0;
  while (o < outputSize) {
    if (rowFill >= rowLength + count) {
      rowFill = 0;
      state = 0;
      count = 0;
      *produced = o;
      return rc::kOk;
    }
    if (state == 0) {
      uint32_t i = rowFill;
      runByte = row[i];
      uint32_t k = 1;
      while (i + k < rowLength && k < 128 && row[i + k] == runByte) ++k;
      rowFill = i + k;
      if (k >= 2) {
        output[o++] = static_cast<uint8_t>(257 - k);
        if (o == outputSize) {
          state = 1;
          count = k;
          break;
        }
        output[o++] = runByte;
        count = 0;
      } else {
        // Literal run up to the next pair of equal neighbours.
        uint32_t limit = rowLength - i < 128 ? rowLength - i : 128;
        uint32_t m = 1;
        while (m < limit && !(i + m + 1 < rowLength && row[i + m] == row[i + m + 1])) ++m;
        output[o++] = static_cast<uint8_t>(m - 1);
        rowFill = i;
        count = m;
        state = 2;
      }
    } else if (state == 2) {
      uint32_t n = count < outputSize - o ? count : outputSize - o;
      std::memcpy(output + o, row + rowFill, n);
      o += n;
      rowFill += n;
      count -= n;
      if (count == 0) state = 0;
    } else {
      output[o++] = runByte;
      state = 0;
      count = 0;
    }
  }
  *produced = o;
  return 2;
}
