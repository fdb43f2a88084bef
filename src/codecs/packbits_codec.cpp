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

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The fast path codes packets starting in a span of kSpan bytes from a map of
// the span: bit p says that byte start + p equals its right neighbour. A
// packet is at most 128 bytes, so the map reaches 128 bytes past the span
// (and a word further, for reading 64 bits from any bit).
constexpr uint32_t kSpan = 4096;
constexpr uint32_t kMapWords = kSpan / 64 + 3;

void MapEqualNeighbours(uint64_t* map, const uint8_t* row, uint32_t start, uint32_t rowLength) {
  const uint32_t rest = rowLength - start;
  const uint32_t words = rest / 64 + 3 < kMapWords ? rest / 64 + 3 : kMapWords;
  std::memset(map, 0, words * sizeof(uint64_t));
  const uint32_t limit = rest < kMapWords * 64 ? rowLength : start + kMapWords * 64;
  uint32_t p = start;
#if defined(__SSE2__)
  // row[p..p+15] against row[p+1..p+16]: both loads end inside the row.
  auto pairs16 = [row](uint32_t at) -> uint64_t {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at + 1));
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
  };
  for (; rowLength - p >= 65 && limit - p >= 64; p += 64)
    map[(p - start) / 64] = pairs16(p) | pairs16(p + 16) << 16 | pairs16(p + 32) << 32 | pairs16(p + 48) << 48;
  for (; rowLength - p >= 17 && limit - p >= 16; p += 16) map[(p - start) / 64] |= pairs16(p) << ((p - start) % 64);
#endif
  for (; rowLength - p >= 2 && p < limit; ++p)
    if (row[p] == row[p + 1]) map[(p - start) / 64] |= uint64_t(1) << ((p - start) % 64);
  // The row's end closes a literal like a pair; the last byte has no pair, so
  // a repeat stops before it.
  if (limit == rowLength) map[rest / 64] |= uint64_t(1) << (rest % 64);
}

// 64 bits of the map from bit off on.
inline uint64_t MapBits(const uint64_t* map, uint32_t off) {
  const uint32_t s = off % 64;
  return (map[off / 64] >> s) | ((map[off / 64 + 1] << 1) << (63 - s));
}

}  // namespace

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
    // state machine's round trips: the common case of every row. The row's
    // place is kept in locals: the stores into the row could otherwise alias
    // the members and force them through memory at every packet.
    uint32_t fill = rowFill;
    const uint32_t length = rowLength;
    while (used + 1 < inputLength && fill < length) {
      const uint32_t h = input[used];
      if (h < 128) {
        const uint32_t n = h + 1;
        if (n > inputLength - used - 1 || n > length - fill) break;
        // Packets are copied in fixed 16-byte blocks where both sides have room
        // for the last one (the bytes past the packet are rewritten by the
        // next): short variable copies cost far more than the bytes.
        const uint32_t rounded = (n + 31) & ~31u;
        uint8_t* to = row + fill;
        const uint8_t* from = input + used + 1;
        if (length - fill >= rounded && inputLength - used - 1 >= rounded) {
          for (uint32_t k = 0; k < n; k += 32) std::memcpy(to + k, from + k, 32);
        } else {
          std::memcpy(to, from, n);
        }
        used += n + 1;
        fill += n;
      } else if (h > 128) {
        const uint32_t n = 257 - h;
        if (n > length - fill) break;
        if (n <= 16 && length - fill >= 16)
          std::memset(row + fill, input[used + 1], 16);
        else
          std::memset(row + fill, input[used + 1], n);
        used += 2;
        fill += n;
      } else {
        ++used;
      }
    }
    rowFill = fill;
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

uint32_t PackBitsCodec::EncodePackets(uint8_t* output, const uint8_t* row, uint32_t outputSize) {
  uint64_t map[kMapWords];
  const uint32_t n = rowLength;
  uint32_t i = rowFill;
  uint32_t o = 0;
  while (i < n && outputSize - o >= 2) {
    const uint32_t start = i;
    MapEqualNeighbours(map, row, start, n);
    const uint32_t spanEnd = n - start < kSpan ? n : start + kSpan;
    // The map bits from i on, shifted along packet by packet; the map is read
    // again when fewer than 32 are left.
    uint64_t bits = 0;
    uint32_t left = 0;
    while (i < spanEnd) {
      if (left < 32) {
        bits = MapBits(map, i - start);
        left = 64;
      }
      // A repeat packet covers the pair bits from i on plus one byte; a
      // literal ends at the next pair bit. Both at most 128 bytes.
      const uint32_t repeat = uint32_t(bits & 1);
      const uint32_t c = uint32_t(std::countr_zero(repeat ? ~bits : bits));
      uint32_t len;
      if (c < left) {
        len = c + repeat;
        bits = (bits >> (len - 1)) >> 1;
        left -= len;
      } else {
        // Longer than the bits at hand: up to 128 bits from the map.
        const uint64_t flip = uint64_t(0) - repeat;
        uint64_t x = MapBits(map, i - start) ^ flip;
        if (x != 0) {
          len = uint32_t(std::countr_zero(x)) + repeat;
        } else {
          x = MapBits(map, i - start + 64) ^ flip;
          len = (x != 0 ? 64 + uint32_t(std::countr_zero(x)) : 128) + repeat;
        }
        if (len > 128) len = 128;
        left = 0;
      }
      const uint32_t room = outputSize - o;
      uint8_t* out = output + o;
      const uint8_t* in = row + i;
      if (room >= 129 && n - i >= 16) {
        // Room for every 16-byte block: the header, then 16 bytes copied
        // whatever the packet (a repeat keeps only the first); bytes past the
        // packet are rewritten by the next one.
        out[0] = repeat ? uint8_t(1 - len) : uint8_t(len - 1);
        std::memcpy(out + 1, in, 16);
        if (!repeat && len > 16) {
          if (((len + 15) & ~15u) <= n - i) {
            for (uint32_t k = 16; k < len; k += 16) std::memcpy(out + 1 + k, in + k, 16);
          } else {
            std::memcpy(out + 17, in + 16, len - 16);
          }
        }
        o += repeat ? 2 : len + 1;
      } else if (repeat) {
        if (room < 2) break;
        out[0] = uint8_t(1 - len);
        out[1] = in[0];
        o += 2;
      } else {
        if (room < len + 1) break;
        out[0] = uint8_t(len - 1);
        std::memcpy(out + 1, in, len);
        o += len + 1;
      }
      i += len;
    }
    if (i < spanEnd) break;  // the next packet does not fit
  }
  rowFill = i;
  return o;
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
      // Whole packets that fit, then byte by byte the one that does not.
      o += EncodePackets(output + o, row, outputSize - o);
      if (o == outputSize) break;
      if (rowFill >= rowLength) continue;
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
