/*
 * Converts one row of stored samples into output pixels: bytes are copied, nibbles split or
 * joined, the top byte of wider samples gathered, or ink values subtracted from full scale. The
 * directory behind the converter's owner supplies the pixel stride, sample size and alpha index,
 * and the picking functions add msbOffset once to the row pointer so that later offsets land on
 * top bytes too. Chunky rows go through the Gather templates. Planar rows step through one pointer
 * per plane, and 8-bit RGB without alpha first passes through a vector interleaver whose return
 * value tells the scalar loop where to resume. An alpha index of 0 means no alpha, since sample 0
 * is a colour.
 */
#include "pixels/integer_rows.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

#include "container/tiff_directory.h"

namespace {

// memcpy that also takes empty rows (whose pointers may be null).
inline void CopyBytes(uint8_t* dst, const uint8_t* src, uint64_t n) {
  if (n) std::memcpy(dst, src, n);
}

// Any depth other than 16, 32 or 64 counts as one byte, so offsets built from this result suit
// byte-sized samples in that case.
inline uint32_t BytesPerSample(const TiffDirectory* d) {
  return d->bitsPerSample == 64 ? 8 : d->bitsPerSample == 32 ? 4 : d->bitsPerSample == 16 ? 2 : 1;
}

// Gathers one byte per pixel at a fixed stride; the stride is a constant in
// the common cases so that the loop compiles to plain loads.
template <uint32_t kStride>
inline void Gather1(uint8_t* dst, const uint8_t* src, uint32_t count, uint32_t stride) {
  // A template stride of 0 selects the run-time argument. The other Gather functions follow the
  // same rule, for the sample size kB as well.
  const uint32_t step = kStride ? kStride : stride;
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4, src += 4 * step) {
    dst[i] = src[0];
    dst[i + 1] = src[step];
    dst[i + 2] = src[2 * step];
    dst[i + 3] = src[3 * step];
  }
  // Finishes the 0 to 3 pixels left by the unrolled loop: a count of 10 takes two blocks of four,
  // then two single steps.
  for (; i < count; ++i, src += step) dst[i] = src[0];
}

// Two bytes per pixel (grey and alpha) at offsets 0 and second.
template <uint32_t kStride>
inline void Gather2(uint8_t* dst, const uint8_t* src, uint32_t count, uint32_t stride, uint32_t second) {
  const uint32_t step = kStride ? kStride : stride;
  for (uint32_t i = 0; i < count; ++i, src += step, dst += 2) {
    dst[0] = src[0];
    dst[1] = src[second];
  }
}

// Three bytes per pixel at 0, b, 2b (red, green, blue).
template <uint32_t kStride, uint32_t kB>
inline void Gather3(uint8_t* dst, const uint8_t* src, uint32_t count, uint32_t stride, uint32_t b) {
  const uint32_t step = kStride ? kStride : stride;
  const uint32_t sb = kB ? kB : b;
  for (uint32_t i = 0; i < count; ++i, src += step, dst += 3) {
    dst[0] = src[0];
    dst[1] = src[sb];
    dst[2] = src[2 * sb];
  }
}

// Four bytes per pixel at 0, b, 2b and alphaAt.
template <uint32_t kStride, uint32_t kB>
inline void Gather4(uint8_t* dst, const uint8_t* src, uint32_t count, uint32_t stride, uint32_t b, uint32_t alphaAt) {
  const uint32_t step = kStride ? kStride : stride;
  const uint32_t sb = kB ? kB : b;
  for (uint32_t i = 0; i < count; ++i, src += step, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[sb];
    dst[2] = src[2 * sb];
    dst[3] = src[alphaAt];
  }
}

// Works in signed 32 bits so that heavy ink goes negative and is caught: 255 - 200 - 100 = -45
// gives 0, while 255 - 100 - 50 gives 105. No upper clamp is needed because ink and black are not
// negative.
inline uint8_t Ink8(int32_t full, int32_t ink, int32_t black) {
  const int32_t v = full - ink - black;
  return static_cast<uint8_t>(v < 0 ? 0 : v);
}
// Subtracts at full 16-bit precision and reduces afterwards, so borrows from the low bytes count:
// 65535 - 16384 - 8192 = 40959, which shifts down to 159.
inline uint8_t Ink16(int32_t ink, int32_t black) {
  const int32_t v = 65535 - ink - black;
  return static_cast<uint8_t>((v < 0 ? 0 : v) >> 8);
}
// Assembling the value from single bytes needs no alignment of the source and gives the same
// result on any host byte order.
inline int32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline int32_t Be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Reads cyan, magenta, yellow and black at byte offsets 0, 2, 4 and 6. The inks are taken in
// reverse because the output starts with blue, the complement of yellow. kBigEndian describes the
// stored samples, not the host.
template <bool kBigEndian>
void Cmyk16(uint8_t* dst, const uint8_t* src, uint32_t count, const RowConverter* c) {
  const TiffDirectory* d = c->owner;
  // The step comes from the whole pixel, so extra samples after black are skipped.
  const uint32_t stride = d->bitsPerPixel / 8;
  // For alpha index 4 the sample starts at byte 8, so its top byte is at 8 in big-endian data and
  // at 9 in little-endian data.
  const uint32_t alpha = d->alphaIndex;
  // Most significant byte of the alpha sample.
  const uint32_t alphaAt = 2 * alpha + (kBigEndian ? 0 : 1);
  auto read = [](const uint8_t* p) { return kBigEndian ? Be16(p) : Le16(p); };
  for (uint32_t i = 0; i < count; ++i, src += stride) {
    const int32_t black = read(src + 6);
    dst[0] = Ink16(read(src + 4), black);
    dst[1] = Ink16(read(src + 2), black);
    dst[2] = Ink16(read(src), black);
    if (alpha) {
      dst[3] = src[alphaAt];
      dst += 4;
    } else {
      dst += 3;
    }
  }
}

}  // namespace

// Rounds up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes, and the unused bits of
// the last byte are copied along. Widening count first keeps the bit total from wrapping at 32
// bits.
ResultCode CopyRow(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  CopyBytes(dst, src, (uint64_t(count) * c->owner->bitsPerPixel + 7) / 8);
  return rc::kOk;
}

ResultCode UnpackIndex4(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter*) {
  const uint32_t pairs = count / 2;
  for (uint32_t j = 0; j < pairs; ++j) {
    const uint8_t b = src[j];
    dst[2 * j] = b >> 4;
    dst[2 * j + 1] = b & 0x0F;
  }
  // An odd count ends in a half-used byte: with 5 pixels, two pairs fill dst[0..3] and the high
  // nibble of src[2] gives dst[4]. The low nibble is padding and is ignored.
  if (count & 1) dst[count - 1] = src[pairs] >> 4;
  return rc::kOk;
}

// Leaves each nibble in the high half of its output byte: 0xA7 becomes 0xA0 and 0x70. The cast
// drops the bits that the left shift pushes past the byte.
ResultCode ExpandGray4(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter*) {
  const uint32_t pairs = count / 2;
  for (uint32_t j = 0; j < pairs; ++j) {
    const uint8_t b = src[j];
    dst[2 * j] = b & 0xF0;
    dst[2 * j + 1] = static_cast<uint8_t>(b << 4);
  }
  if (count & 1) dst[count - 1] = src[pairs] & 0xF0;
  return rc::kOk;
}

ResultCode PackIndex4(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter*) {
  const uint32_t pairs = count / 2;
  // Both values lose their high nibbles, the first through the cast and the second through the
  // mask, so 0x1A and 0x0B pack to 0xAB and stray high bits cannot spill into the neighbour.
  for (uint32_t j = 0; j < pairs; ++j) dst[j] = static_cast<uint8_t>((src[2 * j] << 4) | (src[2 * j + 1] & 0x0F));
  // The last value of an odd row goes into the high nibble, and the padding nibble is written as
  // zero.
  if (count & 1) dst[pairs] = static_cast<uint8_t>(src[count - 1] << 4);
  return rc::kOk;
}

ResultCode PickGray(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  const TiffDirectory* d = c->owner;
  const uint32_t b = BytesPerSample(d);
  const uint32_t stride = d->bitsPerPixel / 8;
  const uint32_t alpha = d->alphaIndex;
  // From here on, s points at the top byte of the first sample, and adding whole samples or pixels
  // keeps it on a top byte.
  const uint8_t* s = src + c->msbOffset;
  if (!alpha) {
    // Chosen by pixel size, not sample size: a stride of 2 may be 16-bit grey or 8-bit grey with
    // an extra sample that is skipped. Both need the same stepping.
    switch (stride) {
      case 1:
        CopyBytes(dst, s, count);
        break;
      case 2:
        Gather1<2>(dst, s, count, stride);
        break;
      case 4:
        Gather1<4>(dst, s, count, stride);
        break;
      default:
        Gather1<0>(dst, s, count, stride);
        break;
    }
    return rc::kOk;
  }
  // Relative to s, so for 16-bit samples and alpha index 1 the value is 2, the top byte of the
  // second sample.
  const uint32_t alphaAt = alpha * b;
  if (stride == 2 && alphaAt == 1) {
    CopyBytes(dst, s, 2 * uint64_t(count));  // 8-bit grey and alpha as stored
  } else if (stride == 4) {
    Gather2<4>(dst, s, count, stride, alphaAt);
  } else {
    Gather2<0>(dst, s, count, stride, alphaAt);
  }
  return rc::kOk;
}

ResultCode PickRgb(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  const TiffDirectory* d = c->owner;
  const uint32_t b = BytesPerSample(d);
  const uint32_t stride = d->bitsPerPixel / 8;
  const uint32_t alpha = d->alphaIndex;
  const uint8_t* s = src + c->msbOffset;
  // Without alpha the output has three bytes per pixel, with it four. The destination must have
  // been laid out for the same choice.
  if (!alpha) {
    if (b == 1) {
      if (stride == 3)
        CopyBytes(dst, s, 3 * uint64_t(count));
      else if (stride == 4)
        Gather3<4, 1>(dst, s, count, stride, b);
      else
        Gather3<0, 1>(dst, s, count, stride, b);
    } else if (b == 2 && stride == 6) {
      Gather3<6, 2>(dst, s, count, stride, b);
    } else {
      Gather3<0, 0>(dst, s, count, stride, b);
    }
    return rc::kOk;
  }
  // A stride of 4 alone does not prove that alpha can be copied in place, so the offset is tested
  // as well before the plain copy below. The general Gather4 case takes alpha from any later
  // sample.
  const uint32_t alphaAt = alpha * b;
  if (b == 1) {
    if (stride == 4 && alphaAt == 3)
      CopyBytes(dst, s, 4 * uint64_t(count));  // 8-bit RGBA as stored
    else
      Gather4<0, 1>(dst, s, count, stride, b, alphaAt);
  } else if (b == 2 && stride == 8) {
    Gather4<8, 2>(dst, s, count, stride, b, alphaAt);
  } else {
    Gather4<0, 0>(dst, s, count, stride, b, alphaAt);
  }
  return rc::kOk;
}

ResultCode PickGrayPlanar(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  const TiffDirectory* d = c->owner;
  const uint32_t b = BytesPerSample(d);
  // The second argument is the number of bytes one plane's row occupies, so 100 samples of 2 bytes
  // pass 200.
  const uint64_t plane = SourcePlaneStride(c, uint64_t(count) * b);
  const uint8_t* grey = src + c->msbOffset;
  if (!d->alphaIndex) {
    if (b == 1)
      CopyBytes(dst, grey, count);
    else
      Gather1<0>(dst, grey, count, b);
    return rc::kOk;
  }
  // Starting from grey instead of src carries msbOffset over, so the alpha bytes are top bytes
  // too.
  const uint8_t* alpha = grey + d->alphaIndex * plane;
  for (uint32_t i = 0; i < count; ++i, dst += 2) {
    dst[0] = grey[uint64_t(i) * b];
    dst[1] = alpha[uint64_t(i) * b];
  }
  return rc::kOk;
}

namespace {

#if defined(__x86_64__)
// Interleaves three planes of bytes 16 pixels at a time with byte shuffles.
// With `streaming` and a destination on a 16-byte boundary the blocks are
// stored past the cache (see InterleaveThreeVbmi).
__attribute__((target("ssse3"))) uint32_t InterleaveThreeSsse3(uint8_t* dst, const uint8_t* r, const uint8_t* g,
                                                               const uint8_t* b, uint32_t count, bool streaming) {
  const __m128i z = _mm_set1_epi8(char(0x80));
  // For output byte j of each 16-byte block: which plane and which pixel.
  alignas(16) static const int8_t kR[3][16] = {
      {0, -128, -128, 1, -128, -128, 2, -128, -128, 3, -128, -128, 4, -128, -128, 5},
      {-128, -128, 6, -128, -128, 7, -128, -128, 8, -128, -128, 9, -128, -128, 10, -128},
      {-128, 11, -128, -128, 12, -128, -128, 13, -128, -128, 14, -128, -128, 15, -128, -128}};
  // Sixteen output bytes hold five and a third pixels, so the pattern differs per block: red 5 is
  // the last byte of block 0, and green 5 therefore opens block 1. After three blocks, 48 bytes,
  // the pattern repeats.
  alignas(16) static const int8_t kG[3][16] = {
      {-128, 0, -128, -128, 1, -128, -128, 2, -128, -128, 3, -128, -128, 4, -128, -128},
      {5, -128, -128, 6, -128, -128, 7, -128, -128, 8, -128, -128, 9, -128, -128, 10},
      {-128, -128, 11, -128, -128, 12, -128, -128, 13, -128, -128, 14, -128, -128, 15, -128}};
  alignas(16) static const int8_t kB[3][16] = {
      {-128, -128, 0, -128, -128, 1, -128, -128, 2, -128, -128, 3, -128, -128, 4, -128},
      {-128, 5, -128, -128, 6, -128, -128, 7, -128, -128, 8, -128, -128, 9, -128, -128},
      {10, -128, -128, 11, -128, -128, 12, -128, -128, 13, -128, -128, 14, -128, -128, 15}};
  (void)z;
  uint32_t i = 0;
  // The streaming store faults on an unaligned address, so other destinations fall back to
  // ordinary stores. One test is enough, because dst advances by 48 bytes, a multiple of 16.
  streaming = streaming && (reinterpret_cast<uintptr_t>(dst) & 15) == 0;
  for (; i + 16 <= count; i += 16, dst += 48) {
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    for (int k = 0; k < 3; ++k) {
      // A shuffle index with its top bit set, here -128, yields zero. At each output byte one
      // plane supplies the sample and the other two supply zero, so OR merges them.
      __m128i out =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, _mm_load_si128(reinterpret_cast<const __m128i*>(kR[k]))),
                                    _mm_shuffle_epi8(vg, _mm_load_si128(reinterpret_cast<const __m128i*>(kG[k])))),
                       _mm_shuffle_epi8(vb, _mm_load_si128(reinterpret_cast<const __m128i*>(kB[k]))));
      if (streaming)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16 * k), out);
      else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), out);
    }
  }
  // Non-temporal stores are weakly ordered; the fence makes them visible before any store that
  // follows.
  if (streaming) _mm_sfence();
  return i;
}
#endif

#if defined(__x86_64__)
// Interleaves three planes of bytes 64 pixels at a time with two-table byte
// permutes: per 64 output bytes one permute takes the first two samples of
// each pixel from r and g, a masked one puts b into the third.
// With `streaming` and a destination on a 64-byte boundary the blocks go to
// memory with non-temporal stores: rows of a page larger than the cache are
// not read back soon, and ordinary stores would first read every line.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t InterleaveThreeVbmi(uint8_t* dst, const uint8_t* r,
                                                                                    const uint8_t* g, const uint8_t* b,
                                                                                    uint32_t count, bool streaming) {
  // Output byte j of block k is sample j % 3 of pixel (64k + j) / 3: index
  // pixel for r, 64 + pixel for g (the second table); b's bytes are masked.
  struct alignas(64) Tables {
    uint8_t index[3][64];
    __mmask64 blue[3];
  };
  // Built once, on the first call, and shared by later calls; C++ makes the initialisation of a
  // local static thread-safe.
  static const Tables t = [] {
    Tables m{};
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 64; ++j) {
        const int at = 64 * k + j;
        // For k = 1 and j = 0, at is 64: pixel 21, remainder 1, so the index is 64 + 21 = 85,
        // green 21. The largest pixel is 191 / 3 = 63, so indices stay within the two 64-byte
        // tables.
        m.index[k][j] = uint8_t(at / 3 + (at % 3 == 1 ? 64 : 0));
        // Blue positions keep the plain pixel number as index. The first permute puts a red byte
        // there, and the masked permute then overwrites it using the same index on b.
        if (at % 3 == 2) m.blue[k] |= __mmask64(1) << j;
      }
    return m;
  }();
  const __mmask64* blue = t.blue;
  const uint8_t(*kIndex)[64] = t.index;
  const __m512i i0 = _mm512_load_si512(kIndex[0]);
  const __m512i i1 = _mm512_load_si512(kIndex[1]);
  const __m512i i2 = _mm512_load_si512(kIndex[2]);
  uint32_t i = 0;
  // As in the SSSE3 version, alignment is tested once: each round writes 192 bytes, which keeps
  // dst on a 64-byte boundary.
  if (streaming && (reinterpret_cast<uintptr_t>(dst) & 63) == 0) {
    for (; i + 64 <= count; i += 64, dst += 192) {
      const __m512i vr = _mm512_loadu_si512(r + i);
      const __m512i vg = _mm512_loadu_si512(g + i);
      const __m512i vb = _mm512_loadu_si512(b + i);
      auto* out = reinterpret_cast<__m512i*>(dst);
      _mm512_stream_si512(out, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(vr, i0, vg), blue[0], i0, vb));
      _mm512_stream_si512(out + 1, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(vr, i1, vg), blue[1], i1, vb));
      _mm512_stream_si512(out + 2, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(vr, i2, vg), blue[2], i2, vb));
    }
    // Ordered before any later store, so whoever reads the page next sees them.
    _mm_sfence();
    return i;
  }
  // Same permutes with unaligned stores, for other destinations or when streaming was not asked
  // for.
  for (; i + 64 <= count; i += 64, dst += 192) {
    const __m512i vr = _mm512_loadu_si512(r + i);
    const __m512i vg = _mm512_loadu_si512(g + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    _mm512_storeu_si512(dst, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(vr, i0, vg), blue[0], i0, vb));
    _mm512_storeu_si512(dst + 64, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(vr, i1, vg), blue[1], i1, vb));
    _mm512_storeu_si512(dst + 128, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(vr, i2, vg), blue[2], i2, vb));
  }
  return i;
}
#endif

// Interleaves the first `count` bytes of three planes; returns the pixels done
// by the vector path (the caller finishes the rest).
uint32_t InterleaveThree(uint8_t* dst, const uint8_t* r, const uint8_t* g, const uint8_t* b, uint32_t count,
                         bool streaming) {
#if defined(__x86_64__)
  // The processor is queried once and the answer kept. Both features are tested because the
  // function is compiled to use both instruction sets.
  static const bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  if (vbmi) {
    const uint32_t done = InterleaveThreeVbmi(dst, r, g, b, count, streaming);
    // The 16-pixel version continues where the 64-pixel one stopped: of 100 pixels, 64 and then 32
    // are done, so 96 is returned and the caller finishes 4.
    return done + InterleaveThreeSsse3(dst + 3 * uint64_t(done), r + done, g + done, b + done, count - done, streaming);
  }
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return InterleaveThreeSsse3(dst, r, g, b, count, streaming);
#endif
  (void)dst, (void)r, (void)g, (void)b, (void)count, (void)streaming;
  // Zero pixels done leaves the entire row to the caller's scalar loop.
  return 0;
}

}  // namespace

ResultCode PickRgbPlanar(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  const TiffDirectory* d = c->owner;
  const uint32_t b = BytesPerSample(d);
  const uint64_t plane = SourcePlaneStride(c, uint64_t(count) * b);
  const uint8_t* red = src + c->msbOffset;
  const uint8_t* green = red + plane;
  const uint8_t* blue = green + plane;
  if (!d->alphaIndex) {
    if (b == 1) {
      // Only dst is advanced past the finished pixels; the planes are indexed by i, which starts
      // at done.
      const uint32_t done = InterleaveThree(dst, red, green, blue, count, c->streamingStores != 0);
      dst += 3 * uint64_t(done);
      for (uint32_t i = done; i < count; ++i, dst += 3) {
        dst[0] = red[i];
        dst[1] = green[i];
        dst[2] = blue[i];
      }
    } else {
      for (uint64_t i = 0, at = 0; i < count; ++i, at += b, dst += 3) {
        dst[0] = red[at];
        dst[1] = green[at];
        dst[2] = blue[at];
      }
    }
    return rc::kOk;
  }
  // Counted in planes from red, so index 3 is the plane directly after blue, and msbOffset is
  // already included.
  const uint8_t* alpha = red + d->alphaIndex * plane;
  for (uint64_t i = 0, at = 0; i < count; ++i, at += b, dst += 4) {
    dst[0] = red[at];
    dst[1] = green[at];
    dst[2] = blue[at];
    dst[3] = alpha[at];
  }
  return rc::kOk;
}

ResultCode CmykToBgr8(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  const TiffDirectory* d = c->owner;
  const uint32_t stride = d->bitsPerPixel / 8;
  const uint32_t alpha = d->alphaIndex;
  if (!alpha) {
    for (uint32_t i = 0; i < count; ++i, src += stride, dst += 3) {
      // Black is subtracted from all three colours, so it is read once per pixel.
      const int32_t black = src[3];
      dst[0] = Ink8(255, src[2], black);
      dst[1] = Ink8(255, src[1], black);
      dst[2] = Ink8(255, src[0], black);
    }
    return rc::kOk;
  }
  for (uint32_t i = 0; i < count; ++i, src += stride, dst += 4) {
    const int32_t black = src[3];
    dst[0] = Ink8(255, src[2], black);
    dst[1] = Ink8(255, src[1], black);
    dst[2] = Ink8(255, src[0], black);
    // Samples are one byte here, so the alpha index serves directly as the byte offset within the
    // pixel.
    dst[3] = src[alpha];
  }
  return rc::kOk;
}

ResultCode CmykToBgr16(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  Cmyk16<false>(dst, src, count, c);
  return rc::kOk;
}

ResultCode CmykToBgr16Swapped(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  Cmyk16<true>(dst, src, count, c);
  return rc::kOk;
}

ResultCode CmykPlanarToBgr8(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  const uint32_t alpha = c->owner->alphaIndex;
  // With one byte per sample, count is also the byte length of a plane's row.
  const uint64_t plane = SourcePlaneStride(c, count);
  const uint8_t* cyan = src;
  const uint8_t* magenta = src + plane;
  const uint8_t* yellow = magenta + plane;
  const uint8_t* black = yellow + plane;
  // With alpha 0 this equals the cyan plane, but the loop reads it only when alpha is set.
  const uint8_t* alphaPlane = src + alpha * plane;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t k = black[i];
    dst[0] = Ink8(255, yellow[i], k);
    dst[1] = Ink8(255, magenta[i], k);
    dst[2] = Ink8(255, cyan[i], k);
    if (alpha) {
      dst[3] = alphaPlane[i];
      dst += 4;
    } else {
      dst += 3;
    }
  }
  return rc::kOk;
}
