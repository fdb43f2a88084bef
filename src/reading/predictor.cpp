#include "reading/predictor.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "container/tiff_entry.h"
#include "platform/runtime.h"

namespace {

// The loops call the variants in place; a separate destination gets the row
// first so that the variants only ever work in place.
inline uint8_t* InPlace(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
  if (dst != src) std::memmove(dst, src, bytes);
  return dst;
}

#if defined(__x86_64__)
// Running sums of bytes S apart, 16 bytes at a time: within a block by three
// or four shifted additions (a prefix sum with stride S), then the block gets
// the last sums of the block before it, one per sample of a pixel, spread
// over its bytes with one shuffle. Returns the bytes done.
template <uint32_t S>
__attribute__((target("ssse3"))) uint64_t AccumulateBytesSsse3(uint8_t* row, uint64_t bytes) {
  alignas(16) int8_t spread[16];
  for (uint32_t i = 0; i < 16; ++i) spread[i] = int8_t(16 - S + i % S);
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(spread));
  __m128i carry = _mm_setzero_si128();
  uint64_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    v = _mm_add_epi8(v, _mm_slli_si128(v, S));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2 * S));
    if constexpr (4 * S < 16) v = _mm_add_epi8(v, _mm_slli_si128(v, 4 * S));
    if constexpr (8 * S < 16) v = _mm_add_epi8(v, _mm_slli_si128(v, 8 * S));
    v = _mm_add_epi8(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), v);
    carry = _mm_shuffle_epi8(v, mask);
  }
  return i;
}
#endif

// The vector running sums for 1 to 4 samples where the processor has them:
// the bytes done.
template <uint32_t S>
uint64_t AccumulateBytesFast(uint8_t* row, uint64_t bytes) {
#if defined(__x86_64__)
  if constexpr (S >= 1 && S <= 4) {
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) return AccumulateBytesSsse3<S>(row, bytes);
  }
#endif
  (void)row, (void)bytes;
  return 0;
}

// Sample k of every pixel gets sample k of the (already accumulated) pixel to
// its left added; S is a constant for 1..6 samples so the sample loop unrolls.
template <uint32_t S>
void AccumulateBytesOf(uint8_t* row, uint32_t n, uint32_t s) {
  const uint32_t step = S ? S : s;
  const uint64_t end = uint64_t(n) * step;
  if (S != 0 && end >= 32) {
    const uint64_t done = AccumulateBytesFast<S>(row, end);
    if (done) {
      for (uint64_t i = done; i < end; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - step]);
      return;
    }
  }
  if (S == 0 || n == 0) {
    for (uint64_t i = step; i < end; i += step)
      for (uint32_t k = 0; k < step; ++k) row[i + k] = static_cast<uint8_t>(row[i + k] + row[i + k - step]);
    return;
  }
  // The running pixel stays in registers: no reload of what was just stored.
  uint32_t left[S ? S : 1];
#pragma GCC unroll 8
  for (uint32_t k = 0; k < S; ++k) left[k] = row[k];
  for (uint64_t i = S; i < end; i += S)
#pragma GCC unroll 8
    for (uint32_t k = 0; k < S; ++k) {
      left[k] += row[i + k];
      row[i + k] = static_cast<uint8_t>(left[k]);
    }
}

template <uint32_t S>
void DifferenceBytesOf(uint8_t* row, uint32_t n, uint32_t s) {
  const uint32_t step = S ? S : s;
  // Right to left, so that each difference takes the unchanged left neighbour.
  for (uint64_t i = uint64_t(n) * step; i > step;) {
    i -= step;
    for (uint32_t k = 0; k < step; ++k) row[i + k] = static_cast<uint8_t>(row[i + k] - row[i + k - step]);
  }
}

template <bool kBig>
inline uint32_t Load16(const uint8_t* p) {
  return kBig ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
}
template <bool kBig>
inline void Store16(uint8_t* p, uint32_t v) {
  p[kBig ? 0 : 1] = static_cast<uint8_t>(v >> 8);
  p[kBig ? 1 : 0] = static_cast<uint8_t>(v);
}

template <uint32_t S, bool kBig>
void AccumulateWordsOf(uint8_t* row, uint32_t n, uint32_t s) {
  const uint32_t step = 2 * (S ? S : s);
  const uint64_t end = uint64_t(n) * step;
  if (S == 0 || n == 0) {
    for (uint64_t i = step; i < end; i += step)
      for (uint32_t k = 0; k < step; k += 2)
        Store16<kBig>(row + i + k, Load16<kBig>(row + i + k) + Load16<kBig>(row + i + k - step));
    return;
  }
  uint32_t left[S ? S : 1];
#pragma GCC unroll 8
  for (uint32_t k = 0; k < S; ++k) left[k] = Load16<kBig>(row + 2 * k);
  for (uint64_t i = step; i < end; i += step)
#pragma GCC unroll 8
    for (uint32_t k = 0; k < S; ++k) {
      left[k] = (left[k] + Load16<kBig>(row + i + 2 * k)) & 0xFFFF;
      Store16<kBig>(row + i + 2 * k, left[k]);
    }
}

// Dispatches a per-row loop on the sample count, 1..6 as constants.
template <template <uint32_t> class Loop>
void BySamples(uint8_t* row, uint32_t n, uint32_t s) {
  switch (s) {
    case 1:
      Loop<1>::Run(row, n, s);
      break;
    case 2:
      Loop<2>::Run(row, n, s);
      break;
    case 3:
      Loop<3>::Run(row, n, s);
      break;
    case 4:
      Loop<4>::Run(row, n, s);
      break;
    case 5:
      Loop<5>::Run(row, n, s);
      break;
    case 6:
      Loop<6>::Run(row, n, s);
      break;
    default:
      Loop<0>::Run(row, n, s);
      break;
  }
}

template <uint32_t S>
struct AccumulateBytesLoop {
  static void Run(uint8_t* row, uint32_t n, uint32_t s) { AccumulateBytesOf<S>(row, n, s); }
};
template <uint32_t S>
struct DifferenceBytesLoop {
  static void Run(uint8_t* row, uint32_t n, uint32_t s) { DifferenceBytesOf<S>(row, n, s); }
};
template <uint32_t S>
struct AccumulateWordsLoop {
  static void Run(uint8_t* row, uint32_t n, uint32_t s) { AccumulateWordsOf<S, false>(row, n, s); }
};
template <uint32_t S>
struct AccumulateWordsSwappedLoop {
  static void Run(uint8_t* row, uint32_t n, uint32_t s) { AccumulateWordsOf<S, true>(row, n, s); }
};

// Samples of 4 and 8 bytes (and 2 bytes in planes): each sample gets the
// sample `step` samples before it added, modulo 2^(8W), in the file's byte
// order, so that the row stays in that order for the row converter.
template <uint32_t W>
struct Word;
template <>
struct Word<2> {
  using Type = uint16_t;
};
template <>
struct Word<4> {
  using Type = uint32_t;
};
template <>
struct Word<8> {
  using Type = uint64_t;
};

template <uint32_t W, bool kBig>
inline typename Word<W>::Type LoadWord(const uint8_t* p) {
  typename Word<W>::Type v = 0;
  for (uint32_t k = 0; k < W; ++k) v = typename Word<W>::Type(v << 8 | p[kBig ? k : W - 1 - k]);
  return v;
}
template <uint32_t W, bool kBig>
inline void StoreWord(uint8_t* p, typename Word<W>::Type v) {
  for (uint32_t k = 0; k < W; ++k, v = typename Word<W>::Type(v >> 8))
    p[kBig ? W - 1 - k : k] = static_cast<uint8_t>(v);
}

template <uint32_t W, bool kBig>
void AccumulateRun(uint8_t* row, uint64_t samples, uint64_t step) {
  for (uint64_t i = step; i < samples; ++i)
    StoreWord<W, kBig>(
        row + i * W, typename Word<W>::Type(LoadWord<W, kBig>(row + i * W) + LoadWord<W, kBig>(row + (i - step) * W)));
}

template <uint32_t W, bool kBig>
ResultCode AccumulateWideImpl(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  const uint32_t s = stage->owner->samplesPerPixel;
  AccumulateRun<W, kBig>(InPlace(dst, src, uint64_t(n) * s * W), uint64_t(n) * s, s);
  return rc::kOk;
}

template <uint32_t W, bool kBig>
ResultCode AccumulatePlanarImpl(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  const uint32_t s = stage->owner->samplesPerPixel;
  uint8_t* plane = InPlace(dst, src, uint64_t(n) * s * W);
  for (uint32_t p = 0; p < s; ++p, plane += uint64_t(n) * W) AccumulateRun<W, kBig>(plane, n, 1);
  return rc::kOk;
}

// The compressions whose rows a predictor is applied to before coding, as
// the TIFF libraries in use write and read them: LZW, Deflate (both codes),
// PixarLog, LZMA and ZSTD. Pages of other compressions carry a Predictor tag
// by mistake at most, and their rows are taken as stored.
bool PredictedCompression(uint16_t compression) {
  return compression == 5 || compression == 8 || compression == 32946 || compression == 32909 || compression == 34925 ||
         compression == 50000;
}

// The variant for horizontal differencing of the page's rows; null for a
// layout that has none (sample sizes other than 8, 16, 32 and 64 bits,
// samples of differing sizes, subsampled YCbCr whose rows are data units).
PredictorFunction DecodingVariant(const TiffDirectory* d) {
  const uint32_t spp = d->samplesPerPixel;
  const bool big = d->document && d->document->IsBigEndian();
  if (spp == 0) return nullptr;
  if (d->planarConfig == 2) {
    switch (d->bitsPerSample) {
      case 8:
        return AccumulatePlanarBytes;
      case 16:
        return big ? AccumulatePlanarSamples<2, true> : AccumulatePlanarSamples<2, false>;
      case 32:
        return big ? AccumulatePlanarSamples<4, true> : AccumulatePlanarSamples<4, false>;
      case 64:
        return big ? AccumulatePlanarSamples<8, true> : AccumulatePlanarSamples<8, false>;
      default:
        return nullptr;
    }
  }
  // Every sample must have the same size, or the row is not a run of
  // equal pixels (subsampled YCbCr rows, whose bitsPerPixel the converter
  // selection rewrote, are not either).
  if (d->bitsPerPixel != uint32_t(d->bitsPerSample) * spp) return nullptr;
  switch (d->bitsPerSample) {
    case 8:
      return AccumulateBytes;
    case 16:
      return big ? AccumulateWordsSwapped : AccumulateWords;
    case 32:
      return big ? AccumulateSamples<4, true> : AccumulateSamples<4, false>;
    case 64:
      return big ? AccumulateSamples<8, true> : AccumulateSamples<8, false>;
    default:
      return nullptr;
  }
}

// Floating-point predictor (Predictor 3): each row was split into byte
// planes, most significant bytes first, and the bytes differenced with the
// stride of a pixel. Undone on one run of `samples` values of W bytes: the
// bytes accumulated, then put back together in the file's byte order.
ResultCode FloatAccumulateRun(uint8_t* row, uint64_t samples, uint32_t w, uint32_t stride, bool big) {
  const uint64_t bytes = samples * w;
  for (uint64_t i = stride; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
  auto* planes = static_cast<uint8_t*>(MKallocI(bytes ? bytes : 1, 255));
  if (!planes) return rc::kOutOfMemory;
  std::memcpy(planes, row, bytes);
  for (uint64_t i = 0; i < samples; ++i)
    for (uint32_t b = 0; b < w; ++b) row[i * w + (big ? b : w - 1 - b)] = planes[b * samples + i];
  MKfree(planes);
  return rc::kOk;
}

ResultCode FloatAccumulateImpl(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  const TiffDirectory* d = stage->owner;
  // The byte planes span the stored row, a whole tile row also where the
  // tile is cut at the right edge; the loops' row buffers hold such rows.
  if (d->tileWidth > n) n = d->tileWidth;
  const uint32_t s = d->samplesPerPixel, w = d->bitsPerSample / 8;
  const bool big = d->document && d->document->IsBigEndian();
  uint8_t* row = InPlace(dst, src, uint64_t(n) * s * w);
  if (d->planarConfig != 2) return FloatAccumulateRun(row, uint64_t(n) * s, w, s, big);
  for (uint32_t p = 0; p < s; ++p) {
    const ResultCode r = FloatAccumulateRun(row + uint64_t(p) * n * w, n, w, 1, big);
    if (rc::IsFailure(r)) return r;
  }
  return rc::kOk;
}

// Predictor 3 on IEEE float samples of 16, 24, 32 or 64 bits, all of one size.
PredictorFunction FloatDecodingVariant(const TiffDirectory* d) {
  const TiffEntry* f = FindEntry(&d->entries, 339);
  if (!f || GetFirstValue(f, d->document) != 3 || d->samplesPerPixel == 0) return nullptr;
  const uint32_t bps = d->bitsPerSample;
  if (bps != 16 && bps != 24 && bps != 32 && bps != 64) return nullptr;
  if (d->planarConfig != 2 && d->bitsPerPixel != bps * d->samplesPerPixel) return nullptr;
  return AccumulateFloats;
}

PredictorFunction EncodingVariant(const TiffDirectory* d) {
  const uint32_t spp = d->samplesPerPixel;
  if (spp == 0 || d->bitsPerSample != 8 || d->bitsPerPixel != 8 * spp) return nullptr;
  return DifferenceBytes;
}

}  // namespace

ResultCode SetUpPredictor(PredictorStage* stage, TiffDirectory* d) {
  stage->owner = d;
  stage->rowFunction = PredictorNotSetUp;
  if (!d) return rc::kInvalidArgument;
  PredictorFunction f = nullptr;
  const TiffEntry* e = FindEntry(&d->entries, tag::kPredictor);
  const uint32_t predictor = e ? GetSingleValue(e) : 1;
  if (predictor == 3 && d->ifdOffset != 0) {
    f = FloatDecodingVariant(d);
    if (!f && PredictedCompression(d->compression)) {
      stage->owner = nullptr;
      return rc::kUnsupportedLayout;
    }
  }
  if (predictor == 2) {
    f = d->ifdOffset != 0 ? DecodingVariant(d) : EncodingVariant(d);
    // Rows that were differenced and cannot be undone would reach the host
    // as noise: such a page fails instead.
    if (!f && d->ifdOffset != 0 && PredictedCompression(d->compression)) {
      stage->owner = nullptr;
      return rc::kUnsupportedLayout;
    }
  }
  if (!f) {
    stage->owner = nullptr;
    return rc::kOk;
  }
  stage->rowFunction = f;
  return rc::kOk;
}

ResultCode AccumulateBytes(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  const uint32_t s = stage->owner->samplesPerPixel;
  BySamples<AccumulateBytesLoop>(InPlace(dst, src, uint64_t(n) * s), n, s);
  return rc::kOk;
}

ResultCode AccumulateWords(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  const uint32_t s = stage->owner->samplesPerPixel;
  BySamples<AccumulateWordsLoop>(InPlace(dst, src, uint64_t(n) * s * 2), n, s);
  return rc::kOk;
}

ResultCode AccumulateWordsSwapped(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  const uint32_t s = stage->owner->samplesPerPixel;
  BySamples<AccumulateWordsSwappedLoop>(InPlace(dst, src, uint64_t(n) * s * 2), n, s);
  return rc::kOk;
}

ResultCode AccumulatePlanarBytes(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  const uint32_t s = stage->owner->samplesPerPixel;
  uint8_t* plane = InPlace(dst, src, uint64_t(n) * s);
  for (uint32_t p = 0; p < s; ++p, plane += n) AccumulateBytesOf<1>(plane, n, 1);
  return rc::kOk;
}

ResultCode DifferenceBytes(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  const uint32_t s = stage->owner->samplesPerPixel;
  BySamples<DifferenceBytesLoop>(InPlace(dst, src, uint64_t(n) * s), n, s);
  return rc::kOk;
}

template <uint32_t W, bool kBig>
ResultCode AccumulateSamples(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  return AccumulateWideImpl<W, kBig>(dst, src, n, stage);
}
template <uint32_t W, bool kBig>
ResultCode AccumulatePlanarSamples(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  return AccumulatePlanarImpl<W, kBig>(dst, src, n, stage);
}
template ResultCode AccumulateSamples<4, false>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);
template ResultCode AccumulateSamples<4, true>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);
template ResultCode AccumulateSamples<8, false>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);
template ResultCode AccumulateSamples<8, true>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);
template ResultCode AccumulatePlanarSamples<2, false>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);
template ResultCode AccumulatePlanarSamples<2, true>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);
template ResultCode AccumulatePlanarSamples<4, false>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);
template ResultCode AccumulatePlanarSamples<4, true>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);
template ResultCode AccumulatePlanarSamples<8, false>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);
template ResultCode AccumulatePlanarSamples<8, true>(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);

ResultCode AccumulateFloats(uint8_t* dst, const uint8_t* src, uint32_t n, PredictorStage* stage) {
  return FloatAccumulateImpl(dst, src, n, stage);
}
