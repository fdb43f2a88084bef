#include "pixels/raw_processor.h"

#include <cmath>
#include <cstring>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "container/tiff_entry.h"
#include "pixels/cfa_band.h"
#include "pixels/colour_math.h"
#include "pixels/row_converter.h"
#include "platform/runtime.h"

namespace {

namespace dngtag {
constexpr uint16_t kCfaRepeatPatternDim = 33421;
constexpr uint16_t kCfaPattern = 33422;
constexpr uint16_t kCfaPlaneColor = 50710;
constexpr uint16_t kCfaLayout = 50711;
constexpr uint16_t kLinearizationTable = 50712;
constexpr uint16_t kBlackLevelRepeatDim = 50713;
constexpr uint16_t kBlackLevel = 50714;
constexpr uint16_t kWhiteLevel = 50717;
constexpr uint16_t kColorMatrix1 = 50721;
constexpr uint16_t kColorMatrix2 = 50722;
constexpr uint16_t kActiveArea = 50829;
}  // namespace dngtag

constexpr uint16_t kCfa = 32803;
constexpr uint16_t kLinearRaw = 34892;
// Samples per LinearRaw pixel beyond this are no camera's.
constexpr uint32_t kMaxSamples = 16;
// Black-level patterns of real files are 1 x 1 to 2 x 2 (a few 4 x 4); larger
// dimensions fall back to 1 x 1 with the first values.
constexpr uint32_t kMaxBlackRepeat = 16;

bool IsIntegerType(uint16_t type) {
  return type == fieldtype::kByte || type == fieldtype::kShort || type == fieldtype::kLong ||
         type == fieldtype::kSByte || type == fieldtype::kSShort || type == fieldtype::kSLong;
}

// Up to max values of an entry of any numeric type (BlackLevel may be SHORT,
// LONG or RATIONAL); the count read, 0 when the entry cannot be read. A
// failure of the stream or of memory is stored in *failure: the values are
// then unknown, not absent.
uint32_t ReadNumbers(const TiffEntry* e, double* out, uint32_t max, TiffDocument* doc, ResultCode* failure) {
  if (!e || max == 0) return 0;
  if (IsIntegerType(e->type)) {
    auto* tmp = static_cast<uint32_t*>(MKallocI(uint64_t(max) * 4, 255));
    if (!tmp) {
      *failure = rc::kOutOfMemory;
      return 0;
    }
    uint32_t got = ReadU32s(e, tmp, max, doc);
    if (IsStreamOrMemoryFailure(got)) *failure = got;
    if (rc::IsFailure(got)) got = 0;
    const bool isSigned = e->type == fieldtype::kSByte || e->type == fieldtype::kSShort || e->type == fieldtype::kSLong;
    for (uint32_t i = 0; i < got; ++i) {
      uint32_t v = tmp[i];
      if (isSigned) {
        if (e->type == fieldtype::kSByte) v = uint32_t(int32_t(int8_t(v)));
        if (e->type == fieldtype::kSShort) v = uint32_t(int32_t(int16_t(v)));
        out[i] = double(int32_t(v));
      } else {
        out[i] = double(v);
      }
    }
    MKfree(tmp);
    return got;
  }
  uint32_t got = ReadDoubles(e, out, max, doc);
  if (IsStreamOrMemoryFailure(got)) *failure = got;
  return rc::IsFailure(got) ? 0 : got;
}

// A black level as the integer the levels work with: truncated toward zero,
// non-finite and out-of-range values limited.
int32_t BlackValue(double v) {
  if (!std::isfinite(v)) return 0;
  if (v > 2147483647.0) return 2147483647;
  if (v < -2147483647.0) return -2147483647;
  return int32_t(v);
}

const TiffEntry* FindColourMatrix(TiffDirectory* d) {
  for (TiffDirectory* dir = d; dir; dir = (dir == d ? OwnerOf(d) : nullptr)) {
    if (const TiffEntry* e = FindEntry(&dir->entries, dngtag::kColorMatrix1)) return e;
    if (const TiffEntry* e = FindEntry(&dir->entries, dngtag::kColorMatrix2)) return e;
  }
  return nullptr;
}

// Camera channels to XYZ: the inverse of ColorMatrix (channels x 3) for three
// channels, the pseudo-inverse (C^T C)^-1 C^T for more. *found is false when
// none exists (a singular matrix); kOutOfMemory when storage ran out, which
// must not pass for a matrix without an inverse. The dimensions always fit,
// so the other steps fail only for memory.
ResultCode CameraToXyz(const Matrix& cm, Matrix* out, bool* found) {
  *found = false;
  Matrix t;
  if (!t.SetTranspose(cm)) return rc::kOutOfMemory;
  if (cm.rows == 3) {
    Matrix inv(cm);
    if (!inv.HasStorage()) return rc::kOutOfMemory;
    if (!inv.DecomposeLu()) return rc::kOk;
    if (!inv.InvertLu()) return rc::kOutOfMemory;
    out->TakeFrom(inv);
    *found = true;
    return rc::kOk;
  }
  Matrix s;
  if (!s.SetProduct(t, cm)) return rc::kOutOfMemory;
  if (!s.DecomposeLu()) return rc::kOk;
  if (!s.InvertLu() || !out->SetProduct(s, t)) return rc::kOutOfMemory;
  *found = true;
  return rc::kOk;
}

bool AllFinite(const Matrix& m) {
  for (uint32_t i = 0; i < m.rows; ++i)
    for (uint32_t j = 0; j < m.cols; ++j)
      if (!std::isfinite(m.At(i, j))) return false;
  return true;
}

// colourMatrix: 3 x channels, from normalised camera channels to 0..255 sRGB.
ResultCode SetUpColourMatrix(RawProcessor* p, TiffDirectory* d) {
  const uint32_t n = p->channels;
  Matrix plain;
  if (!plain.SetSize(3, n)) return rc::kOutOfMemory;
  if (n == 1) {
    for (uint32_t i = 0; i < 3; ++i) plain.At(i, 0) = 255.0;  // grey
  } else {
    for (uint32_t i = 0; i < 3 && i < n; ++i) plain.At(i, i) = 255.0;
  }
  if (n >= 3) {
    if (const TiffEntry* e = FindColourMatrix(d)) {
      double values[kMaxSamples * 3] = {};
      ResultCode failure = rc::kOk;
      const uint32_t got = ReadNumbers(e, values, n * 3, d->document, &failure);
      if (failure != rc::kOk) return failure;
      if (got == n * 3) {
        Matrix cm, toXyz, srgb, result;
        double srgbValues[9];
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) srgbValues[i * 3 + j] = kSrgbFromXyz.m[i][j] * 255.0;
        if (!cm.SetSize(n, 3, values) || !srgb.SetSize(3, 3, srgbValues)) return rc::kOutOfMemory;
        bool found = false;
        if (const ResultCode r = CameraToXyz(cm, &toXyz, &found); r != rc::kOk) return r;
        if (found && !result.SetProduct(srgb, toXyz)) return rc::kOutOfMemory;
        if (found && AllFinite(result)) {
          p->colourMatrix.TakeFrom(result);
          return rc::kOk;
        }
      }
    }
  }
  p->colourMatrix.TakeFrom(plain);
  return rc::kOk;
}

ResultCode SetUpLevels(RawProcessor* p, TiffDirectory* d, uint32_t storedBits) {
  TiffDocument* doc = d->document;
  const uint32_t s = p->samples;
  // White: one value per sample; the DNG default is 2^bits - 1 of the stored samples.
  const int32_t defaultWhite = int32_t((uint32_t(1) << storedBits) - 1);
  double whites[kMaxSamples];
  ResultCode failure = rc::kOk;
  uint32_t gotWhite = ReadNumbers(FindEntry(&d->entries, dngtag::kWhiteLevel), whites, s, doc, &failure);
  if (failure != rc::kOk) return failure;
  p->blackRepeatRows = p->blackRepeatCols = 1;
  if (const TiffEntry* e = FindEntry(&d->entries, dngtag::kBlackLevelRepeatDim)) {
    uint32_t dim[2] = {1, 1};
    uint32_t got = ReadU32s(e, dim, 2, doc);
    if (IsStreamOrMemoryFailure(got)) return got;
    if (!rc::IsFailure(got) && got == 2) {
      p->blackRepeatRows = dim[0] ? dim[0] : 1;
      p->blackRepeatCols = dim[1] ? dim[1] : 1;
    }
    if (p->blackRepeatRows > kMaxBlackRepeat || p->blackRepeatCols > kMaxBlackRepeat)
      p->blackRepeatRows = p->blackRepeatCols = 1;
  }
  p->levels = static_cast<SampleLevels*>(MKallocI(uint64_t(s) * sizeof(SampleLevels), 255));
  if (!p->levels) return rc::kOutOfMemory;
  const uint64_t n = uint64_t(p->blackRepeatRows) * p->blackRepeatCols;  // at most 256
  const uint64_t total = n * s;
  auto* blacks = static_cast<double*>(MKallocI(total * sizeof(double), 255));
  if (!blacks) return rc::kOutOfMemory;
  for (uint64_t i = 0; i < total; ++i) blacks[i] = 0.0;
  // Fewer values than the pattern needs (one value for every sample is a
  // common writer's habit) repeat from the first.
  const uint32_t gotBlack =
      ReadNumbers(FindEntry(&d->entries, dngtag::kBlackLevel), blacks, uint32_t(total), doc, &failure);
  if (failure != rc::kOk) {
    MKfree(blacks);
    return failure;
  }
  for (uint64_t i = gotBlack; gotBlack && i < total; ++i) blacks[i] = blacks[i % gotBlack];
  if (n > 1) {
    p->blackBlock = static_cast<int32_t*>(MKallocI(total * sizeof(int32_t), 255));
    if (!p->blackBlock) {
      MKfree(blacks);
      return rc::kOutOfMemory;
    }
  }
  for (uint32_t i = 0; i < s; ++i) {
    SampleLevels& l = p->levels[i];
    l.white = gotWhite ? BlackValue(whites[i % gotWhite]) : defaultWhite;
    l.blackTable = nullptr;
    l.black = BlackValue(blacks[i]);
    l.range = int32_t(int64_t(l.white) - l.black);
    if (n > 1) {
      l.blackTable = p->blackBlock + i * n;
      for (uint64_t k = 0; k < n; ++k) l.blackTable[k] = BlackValue(blacks[k * s + i]);
    }
  }
  MKfree(blacks);
  return rc::kOk;
}

ResultCode SetUpLinearisation(RawProcessor* p, TiffDirectory* d) {
  const TiffEntry* e = FindEntry(&d->entries, dngtag::kLinearizationTable);
  if (!e || e->count == 0) return rc::kOk;
  const uint32_t n = e->count < 65536 ? e->count : 65536;
  p->linearisation = static_cast<uint16_t*>(MKallocI(uint64_t(n) * 2, 255));
  if (!p->linearisation) return rc::kOutOfMemory;
  uint32_t got = ReadU16s(e, p->linearisation, n, d->document);
  if (IsStreamOrMemoryFailure(got)) return got;
  if (rc::IsFailure(got) || got == 0) {
    // An unreadable table counts as absent.
    MKfree(p->linearisation);
    p->linearisation = nullptr;
    return rc::kOk;
  }
  p->linearisationCount = got;
  return rc::kOk;
}

ResultCode SetUpActiveArea(RawProcessor* p, TiffDirectory* d) {
  p->activeTop = p->activeLeft = 0;
  p->activeBottom = d->imageLength;
  p->activeRight = d->imageWidth;
  if (const TiffEntry* e = FindEntry(&d->entries, dngtag::kActiveArea)) {
    uint32_t a[4];
    uint32_t got = ReadU32s(e, a, 4, d->document);
    if (IsStreamOrMemoryFailure(got)) return got;
    // An area that is empty or reaches out of the image is ignored.
    if (!rc::IsFailure(got) && got == 4 && a[0] < a[2] && a[1] < a[3] && a[2] <= d->imageLength &&
        a[3] <= d->imageWidth) {
      p->activeTop = a[0];
      p->activeLeft = a[1];
      p->activeBottom = a[2];
      p->activeRight = a[3];
    }
  }
  return rc::kOk;
}

ResultCode SetUpCfaPattern(RawProcessor* p, TiffDirectory* d) {
  TiffDocument* doc = d->document;
  p->cfaRepeatRows = p->cfaRepeatCols = 1;
  if (const TiffEntry* e = FindEntry(&d->entries, dngtag::kCfaRepeatPatternDim)) {
    uint16_t dim[2] = {0, 0};
    uint32_t got = ReadU16s(e, dim, 2, doc);
    if (IsStreamOrMemoryFailure(got)) return got;
    if (rc::IsFailure(got) || got != 2) return rc::kUnsupportedLayout;
    p->cfaRepeatRows = dim[0];
    p->cfaRepeatCols = dim[1];
  }
  // Only 2 x 2 arrangements are demosaiced; 0, 65535 or 6 x 6 are refused.
  if (p->cfaRepeatRows != 2 || p->cfaRepeatCols != 2) return rc::kUnsupportedLayout;
  if (const TiffEntry* e = FindEntry(&d->entries, dngtag::kCfaLayout))
    if (GetSingleValue(e) != 1) return rc::kUnsupportedLayout;
  const TiffEntry* pattern = FindEntry(&d->entries, dngtag::kCfaPattern);
  if (!pattern) return rc::kUnsupportedLayout;
  uint8_t values[4];
  uint32_t got = ReadBytes(pattern, values, 4, doc);
  if (IsStreamOrMemoryFailure(got)) return got;
  if (rc::IsFailure(got) || got != 4) return rc::kUnsupportedLayout;
  // CFAPlaneColor names the colour of each plane; 0 red, 1 green, 2 blue.
  uint8_t planes[3] = {0, 1, 2};
  if (const TiffEntry* e = FindEntry(&d->entries, dngtag::kCfaPlaneColor)) {
    uint8_t given[3];
    const uint32_t got = ReadBytes(e, given, 3, doc);
    if (IsStreamOrMemoryFailure(got)) return got;
    if (got == 3) std::memcpy(planes, given, 3);
  }
  bool seen[3] = {false, false, false};
  for (int i = 0; i < 4; ++i) {
    if (values[i] > 2) return rc::kUnsupportedLayout;
    const uint8_t colour = planes[values[i]];
    if (colour > 2) return rc::kUnsupportedLayout;
    p->cfaColour[i] = colour;
    seen[colour] = true;
  }
  if (!seen[0] || !seen[1] || !seen[2]) return rc::kUnsupportedLayout;
  return rc::kOk;
}

// BitsPerSample: every value the same, 8 to 16 bits as stored (the lossless
// codec has made the directory's bits 16 by now).
ResultCode CheckBits(TiffDirectory* d, uint32_t* declaredBits) {
  const TiffEntry* e = FindEntry(&d->entries, tag::kBitsPerSample);
  uint32_t declared = d->bitsPerSample;
  if (e) {
    uint16_t values[kMaxSamples];
    uint32_t got = ReadU16s(e, values, kMaxSamples, d->document);
    if (IsStreamOrMemoryFailure(got)) return got;
    if (rc::IsFailure(got) || got == 0) return rc::kUnsupportedLayout;
    for (uint32_t i = 1; i < got; ++i)
      if (values[i] != values[0]) return rc::kUnsupportedLayout;
    declared = values[0];
  }
  if (declared < 1 || declared > 16) return rc::kUnsupportedLayout;
  const uint32_t bps = d->bitsPerSample;
  if (bps < 8 || bps > 16) return rc::kUnsupportedLayout;
  if (d->bitsPerPixel != bps * d->samplesPerPixel) return rc::kUnsupportedLayout;
  *declaredBits = declared < bps ? declared : bps;
  return rc::kOk;
}

ResultCode Build(RawProcessor* p, TiffDirectory* d) {
  p->bigEndian = d->document && d->document->IsBigEndian();
  p->imageWidth = d->imageWidth;
  p->imageLength = d->imageLength;
  uint32_t declaredBits = 16;
  ResultCode r = CheckBits(d, &declaredBits);
  if (r != rc::kOk) return r;
  p->bits = d->bitsPerSample;
  if (d->photometric == kCfa) {
    if (d->samplesPerPixel != 1) return rc::kUnsupportedLayout;
    r = SetUpCfaPattern(p, d);
    if (r != rc::kOk) return r;
    p->samples = 1;
    p->channels = 3;
  } else {
    if (d->samplesPerPixel < 1 || d->samplesPerPixel > kMaxSamples) return rc::kUnsupportedLayout;
    p->samples = p->channels = d->samplesPerPixel;
  }
  p->storedRowBytes = uint32_t((uint64_t(d->tileWidth) * d->bitsPerPixel + 7) / 8);
  r = SetUpActiveArea(p, d);
  if (r != rc::kOk) return r;
  r = SetUpLinearisation(p, d);
  if (r != rc::kOk) return r;
  r = SetUpLevels(p, d, p->linearisation ? 16 : declaredBits);
  if (r != rc::kOk) return r;
  r = SetUpColourMatrix(p, d);
  if (r != rc::kOk) return r;
  const uint64_t rowSamples = uint64_t(d->tileWidth ? d->tileWidth : 1) * p->samples;
  if (rowSamples > (uint64_t(1) << 28)) return rc::kOutOfMemory;
  p->unpacked = static_cast<uint16_t*>(MKallocI(rowSamples * 2, 255));
  p->values = static_cast<double*>(MKallocI(uint64_t(p->channels) * sizeof(double), 255));
  if (!p->unpacked || !p->values) return rc::kOutOfMemory;
  p->unpackedCapacity = uint32_t(rowSamples);
  if (d->photometric == kCfa) {
    // Strips (and tiles as wide as the page) complete their rows as they
    // come: the band needs only the rows the interpolation reaches. Narrower
    // tiles complete a row once the last tile across has delivered it.
    const bool fullWidth = d->tileWidth >= d->imageWidth;
    p->band = CreateCfaBand(p, fullWidth ? p->cfaRepeatRows : d->tileLength);
    if (!p->band) return rc::kOutOfMemory;
  }
  return rc::kOk;
}

inline uint32_t Phase(uint32_t v, uint32_t origin, uint32_t period) {
  const int64_t rel = int64_t(v) - int64_t(origin);
  int64_t m = rel % int64_t(period);
  return uint32_t(m < 0 ? m + period : m);
}

inline bool Inside(const RawProcessor* p, uint32_t row, uint32_t col) {
  return row >= p->activeTop && row < p->activeBottom && col >= p->activeLeft && col < p->activeRight;
}

inline uint32_t Linearise(const RawProcessor* p, uint32_t v) {
  if (!p->linearisation) return v;
  return p->linearisation[v < p->linearisationCount ? v : p->linearisationCount - 1];
}

// (v - black) / (white - black), limited to 0..1; a level range of 0 or less
// gives 0 below or at black, 1 above.
inline double Normalise(uint32_t v, int32_t black, int32_t white) {
  const double range = double(white) - double(black);
  const double x = double(v) - double(black);
  if (!(range > 0.0)) return x > 0.0 ? 1.0 : 0.0;
  const double n = x / range;
  return n < 0.0 ? 0.0 : (n > 1.0 ? 1.0 : n);
}

// Normalised value of sample k of the pixel at (row, col).
inline double SampleValue(const RawProcessor* p, uint32_t k, uint32_t raw, uint32_t row, uint32_t col) {
  const SampleLevels& l = p->levels[k];
  const uint32_t v = Linearise(p, raw);
  if (!l.blackTable) return Normalise(v, l.black, l.white);
  const uint32_t idx = Phase(row, p->activeTop, p->blackRepeatRows) * p->blackRepeatCols +
                       Phase(col, p->activeLeft, p->blackRepeatCols);
  return Normalise(v, l.blackTable[idx], l.white);
}

// Room for count pixels' samples in the unpacking buffer (rows are never
// wider than the strip or tile the set-up saw, except where a caller says so).
bool Reserve(RawProcessor* p, uint32_t count) {
  const uint64_t need = uint64_t(count) * p->samples;
  if (need <= p->unpackedCapacity) return true;
  if (need > (uint64_t(1) << 28)) return false;
  auto* grown = static_cast<uint16_t*>(MKreallocI(p->unpacked, need * 2, 0));
  if (!grown) return false;
  p->unpacked = grown;
  p->unpackedCapacity = uint32_t(need);
  return true;
}

ResultCode LinearRawRow(uint8_t* dest, const uint8_t* source, uint32_t count, RowConverter* c) {
  RawProcessor* p = c->rawProcessor;
  if (!p) return rc::kUnsupportedLayout;
  if (!Reserve(p, count)) return rc::kOutOfMemory;
  const uint32_t s = p->samples;
  UnpackSamples(source, count * s, p->bits, p->bigEndian, p->unpacked);
  const uint32_t row = c->chunkY + p->rowCounter;
  const Matrix& m = p->colourMatrix;
  double* v = p->values;
  for (uint32_t x = 0; x < count; ++x) {
    const uint32_t col = c->chunkX + x;
    uint8_t* out = dest + uint64_t(x) * 3;
    if (!Inside(p, row, col)) {
      out[0] = out[1] = out[2] = 0;
      continue;
    }
    const uint16_t* in = p->unpacked + uint64_t(x) * s;
    for (uint32_t k = 0; k < s; ++k) v[k] = SampleValue(p, k, in[k], row, col);
    double rgb[3];
    for (uint32_t i = 0; i < 3; ++i) {
      double sum = 0.0;
      for (uint32_t k = 0; k < s; ++k) sum += m.At(i, k) * v[k];
      rgb[i] = sum;
    }
    out[0] = ClampToByte(rgb[2]);
    out[1] = ClampToByte(rgb[1]);
    out[2] = ClampToByte(rgb[0]);
  }
  ++p->rowCounter;
  return rc::kOk;
}

}  // namespace

void UnpackSamples(const uint8_t* src, uint32_t count, uint32_t bits, bool bigEndian, uint16_t* out) {
  if (bits == 16) {
    if (bigEndian) {
      for (uint32_t i = 0; i < count; ++i) out[i] = uint16_t(src[2 * i] << 8 | src[2 * i + 1]);
    } else {
      for (uint32_t i = 0; i < count; ++i) out[i] = uint16_t(src[2 * i] | src[2 * i + 1] << 8);
    }
    return;
  }
  if (bits == 8) {
    for (uint32_t i = 0; i < count; ++i) out[i] = src[i];
    return;
  }
  // Packed from the most significant bit: a 24-bit window holds any sample
  // of up to 16 bits that starts within its first byte.
  const uint32_t mask = (1u << bits) - 1;
  uint64_t bit = 0;
  for (uint32_t i = 0; i < count; ++i, bit += bits) {
    const uint64_t byte = bit >> 3;
    const uint32_t shift = uint32_t(bit & 7);
    const uint32_t need = (shift + bits + 7) / 8;  // 2 or 3 bytes
    uint32_t window = 0;
    for (uint32_t b = 0; b < 3; ++b) window = window << 8 | (b < need ? src[byte + b] : 0u);
    out[i] = uint16_t(window >> (24 - shift - bits) & mask);
  }
}

ResultCode SetUpRaw(RowConverter* c, TiffDirectory* d) {
  RawProcessor* p = c->rawProcessor;
  // The strips or tiles after the first of a load keep the processor (and the
  // CFA band, which spans them).
  const bool firstChunk = c->chunkX == 0 && c->chunkY == 0;
  if (p && !firstChunk && p->imageWidth == d->imageWidth && (d->photometric != kCfa || p->band)) {
    p->rowCounter = 0;
    c->rowFunction = d->photometric == kCfa ? CfaRow : (p->blackBlock ? LinearRawPatternToBgr : LinearRawToBgr);
    return rc::kOk;
  }
  DestroyRawProcessor(p);
  c->rawProcessor = nullptr;
  if (d->photometric != kCfa && d->photometric != kLinearRaw) return rc::kUnsupportedLayout;
  p = static_cast<RawProcessor*>(MKallocI(sizeof(RawProcessor), 255));
  if (!p) return rc::kOutOfMemory;
  std::memset(static_cast<void*>(p), 0, sizeof(RawProcessor));
  p->colourMatrix.Clear();
  c->rawProcessor = p;
  ResultCode r = Build(p, d);
  if (r != rc::kOk) {
    DestroyRawProcessor(p);
    c->rawProcessor = nullptr;
    return r;
  }
  c->rowFunction = d->photometric == kCfa ? CfaRow : (p->blackBlock ? LinearRawPatternToBgr : LinearRawToBgr);
  return rc::kOk;
}

uint32_t RawRowsPerCall(const RawProcessor* p) { return p && p->band ? p->cfaRepeatRows : 1; }

ResultCode FinishRaw(RowConverter* c) {
  RawProcessor* p = c->rawProcessor;
  if (!p || !p->band) return rc::kOk;
  ResultCode r = FlushCfaBand(p->band, p, c->pixelAccess, true);
  DestroyCfaBand(p->band);
  p->band = nullptr;
  return r;
}

void DestroyRawProcessor(RawProcessor* p) {
  if (!p) return;
  DestroyCfaBand(p->band);
  MKfree(p->blackBlock);
  MKfree(p->levels);
  MKfree(p->linearisation);
  MKfree(p->unpacked);
  MKfree(p->values);
  p->colourMatrix.Free();
  MKfree(p);
}

ResultCode LinearRawToBgr(uint8_t* dest, const uint8_t* source, uint32_t count, RowConverter* c) {
  return LinearRawRow(dest, source, count, c);
}

ResultCode LinearRawPatternToBgr(uint8_t* dest, const uint8_t* source, uint32_t count, RowConverter* c) {
  return LinearRawRow(dest, source, count, c);
}

ResultCode CfaRow(uint8_t*, const uint8_t* source, uint32_t count, RowConverter* c) {
  RawProcessor* p = c->rawProcessor;
  if (!p || !p->band) return rc::kUnsupportedLayout;
  if (!Reserve(p, count)) return rc::kOutOfMemory;
  // The last step of a strip or tile may hold fewer rows than the pattern.
  const uint32_t left = c->chunkHeight > p->rowCounter ? c->chunkHeight - p->rowCounter : 0;
  const uint32_t step = left < p->cfaRepeatRows ? left : p->cfaRepeatRows;
  for (uint32_t i = 0; i < step; ++i) {
    const uint32_t row = c->chunkY + p->rowCounter + i;
    UnpackSamples(source + uint64_t(i) * p->storedRowBytes, count, p->bits, p->bigEndian, p->unpacked);
    uint16_t* v = p->unpacked;
    for (uint32_t x = 0; x < count; ++x) {
      const double n = SampleValue(p, 0, v[x], row, c->chunkX + x);
      v[x] = uint16_t(n * 65535.0 + 0.5);
    }
    ResultCode r = DeliverCfaRow(p->band, p, c->pixelAccess, row, c->chunkX, count, v);
    if (rc::IsFailure(r)) return r;
  }
  p->rowCounter += step;
  return FlushCfaBand(p->band, p, c->pixelAccess, false);
}
