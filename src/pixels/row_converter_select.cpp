// Choice of the row function for a directory's sample layout, reading and
// writing. The row functions do not check their rows, so besides the layout
// tables every reading choice also checks that the samples it reads lie inside
// a pixel (bitsPerPixel / 8 bytes) or inside the planes of a row: files with
// odd BitsPerSample or ExtraSamples values fail with 0x82660013 instead.
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "container/tiff_entry.h"
#include "pixels/integer_rows.h"
#include "pixels/lab_logluv.h"
#include "pixels/raw_processor.h"
#include "pixels/row_converter.h"
#include "pixels/scaled_samples.h"
#include "pixels/ycbcr.h"
#include "platform/runtime.h"

namespace {

namespace photometric {
constexpr uint16_t kWhiteIsZero = 0;
constexpr uint16_t kBlackIsZero = 1;
constexpr uint16_t kRgb = 2;
constexpr uint16_t kPalette = 3;
constexpr uint16_t kMask = 4;
constexpr uint16_t kSeparated = 5;
constexpr uint16_t kYcbcr = 6;
constexpr uint16_t kCieLab = 8;
constexpr uint16_t kIccLab = 9;
constexpr uint16_t kCfa = 32803;
constexpr uint16_t kLogL = 32844;
constexpr uint16_t kLogLuv = 32845;
constexpr uint16_t kLinearRaw = 34892;
}  // namespace photometric

constexpr uint16_t kSampleFormatTag = 339;

inline uint32_t BytesPerSample(const TiffDirectory* d) {
  return d->bitsPerSample == 64 ? 8 : d->bitsPerSample == 32 ? 4 : d->bitsPerSample == 16 ? 2 : 1;
}

inline bool IsLittleEndian(const TiffDirectory* d) { return !(d->document && d->document->IsBigEndian()); }

// Chunky: colour samples of b bytes and the alpha sample fit in one pixel.
bool SamplesFit(const TiffDirectory* d, uint32_t colourSamples, uint32_t b) {
  const uint32_t stride = d->bitsPerPixel / 8;
  const uint32_t alphaEnd = d->alphaIndex ? uint32_t(d->alphaIndex) + 1 : 0;
  const uint32_t samples = alphaEnd > colourSamples ? alphaEnd : colourSamples;
  return samples * b <= stride;
}

// Planar: the planes read (colour planes, then the alpha plane) exist.
bool PlanesFit(const TiffDirectory* d, uint32_t colourPlanes) {
  return d->samplesPerPixel >= colourPlanes && d->alphaIndex < d->samplesPerPixel;
}

// "copy or inactive": a row function only where the decoded row is wider than
// the destination; otherwise the codec writes the host row itself.
ResultCode CopyOrInactive(RowConverter* c, RowFunction f) {
  if (c->widthDiffers) {
    c->rowFunction = f;
  } else {
    c->owner = nullptr;
  }
  return rc::kOk;
}

ResultCode Install(RowConverter* c, RowFunction f) {
  c->rowFunction = f;
  return rc::kOk;
}

void CheckInkSet(RowConverter* c, const TiffDirectory* d) {
  c->inkSetIsCmyk = 1;
  if (const TiffEntry* e = FindEntry(&d->entries, tag::kInkSet)) c->inkSetIsCmyk = GetSingleValue(e) == 1 ? 1 : 0;
}

// Scaled samples (other depths, signed, float): samples of one size, the
// colour samples and the alpha sample among them.
bool ScaledFits(const TiffDirectory* d, uint32_t colourSamples) {
  return d->bitsPerPixel == uint32_t(d->bitsPerSample) * d->samplesPerPixel &&
         d->samplesPerPixel >= colourSamples && d->alphaIndex < d->samplesPerPixel;
}

// Grey and RGB samples that are scaled to bytes rather than picked: the
// row function, or null where the page takes the picking rules. Float
// samples the scaled functions do not take would be read as integers, a
// wrong picture, and fail instead.
ResultCode SelectScaled(RowConverter* c, TiffDirectory* d, bool planar, bool* chosen) {
  *chosen = false;
  const uint32_t colour = d->photometric == photometric::kRgb ? 3 : 1;
  const bool greyOrRgb = d->photometric == photometric::kWhiteIsZero ||
                         d->photometric == photometric::kBlackIsZero || d->photometric == photometric::kRgb;
  if (d->photometric == photometric::kPalette || d->photometric == photometric::kSeparated) {
    if (c->sampleFormat == sampleformat::kFloat) {
      *chosen = true;
      return rc::kUnsupportedLayout;
    }
    if (d->photometric == photometric::kPalette && !planar && c->sampleFormat != sampleformat::kSigned &&
        (d->bitsPerSample == 2 || d->bitsPerSample == 6)) {
      *chosen = true;
      return d->samplesPerPixel == 1 && d->bitsPerPixel == d->bitsPerSample ? Install(c, UnpackIndexBits)
                                                                             : rc::kUnsupportedLayout;
    }
    return rc::kOk;
  }
  if (!greyOrRgb || d->bitsPerSample == 1) return rc::kOk;
  if (!ScaledSampleLayout(d->bitsPerSample, c->sampleFormat)) {
    *chosen = c->sampleFormat == sampleformat::kFloat;
    return *chosen ? rc::kUnsupportedLayout : rc::kOk;
  }
  *chosen = true;
  if (!ScaledFits(d, colour)) return rc::kUnsupportedLayout;
  if (planar) return Install(c, colour == 3 ? ScaleRgbPlanar : ScaleGrayPlanar);
  return Install(c, colour == 3 ? ScaleRgb : ScaleGray);
}

ResultCode SelectChunky(RowConverter* c, TiffDirectory* d) {
  const uint32_t bps = d->bitsPerSample;
  const uint32_t spp = d->samplesPerPixel;
  const bool alpha = d->alphaIndex != 0;
  bool scaled = false;
  const ResultCode r = SelectScaled(c, d, false, &scaled);
  if (scaled) return r;
  switch (d->photometric) {
    case photometric::kWhiteIsZero:
    case photometric::kBlackIsZero:
      if (bps == 1) break;  // bilevel, below
      // 4-bit rows hold one sample per pixel: the host row has one byte per pixel.
      if (bps == 4) return d->bitsPerPixel == 4 ? Install(c, ExpandGray4) : rc::kUnsupportedLayout;
      if (bps != 8 && bps != 16 && bps != 32 && bps != 64) return rc::kUnsupportedLayout;
      if (!SamplesFit(d, 1, BytesPerSample(d))) return rc::kUnsupportedLayout;
      // Copied where the host row holds grey (and alpha) bytes exactly as stored.
      if (bps == 8 && ((spp == 1 && !alpha) || (spp == 2 && d->alphaIndex == 1)) && d->bitsPerPixel == 8 * spp)
        return CopyOrInactive(c, PickGray);
      return Install(c, PickGray);
    case photometric::kRgb:
      if (bps != 8 && bps != 16 && bps != 32 && bps != 64) return rc::kUnsupportedLayout;
      if (!SamplesFit(d, 3, BytesPerSample(d))) return rc::kUnsupportedLayout;
      if (bps == 8 && ((spp == 3 && !alpha) || (spp == 4 && d->alphaIndex == 3)) && d->bitsPerPixel == 8 * spp)
        return CopyOrInactive(c, PickRgb);
      return Install(c, PickRgb);
    case photometric::kPalette:
      if (bps == 1) break;
      if (bps == 4) return d->bitsPerPixel == 4 ? Install(c, UnpackIndex4) : rc::kUnsupportedLayout;
      if (bps == 8 && spp == 1 && d->bitsPerPixel == 8) return CopyOrInactive(c, CopyRow);
      return rc::kUnsupportedLayout;
    case photometric::kMask:
      if (bps == 1) break;
      return rc::kUnsupportedLayout;
    case photometric::kSeparated:
      CheckInkSet(c, d);
      if (!c->inkSetIsCmyk) return rc::kUnsupportedLayout;
      if (bps == 8) return SamplesFit(d, 4, 1) ? Install(c, CmykToBgr8) : rc::kUnsupportedLayout;
      if (bps == 16) {
        if (!SamplesFit(d, 4, 2)) return rc::kUnsupportedLayout;
        return Install(c, IsLittleEndian(d) ? CmykToBgr16 : CmykToBgr16Swapped);
      }
      return rc::kUnsupportedLayout;
    case photometric::kYcbcr:
      return SetUpYcc(c, d);
    case photometric::kCieLab:
    case photometric::kIccLab:
      // L*, a* and b* are read from every pixel.
      if (bps != 8 || spp < 3 || !SamplesFit(d, 3, 1)) return rc::kUnsupportedLayout;
      c->labOffsetEncoding = d->photometric == photometric::kIccLab ? 1 : 0;
      return Install(c, LabToBgr);
    case photometric::kLogL:
      if (bps != 16 || !SamplesFit(d, 1, 2)) return rc::kUnsupportedLayout;
      // The LogLuv codec delivers little-endian values; stored values are in
      // the file's order.
      if (!IsLittleEndian(d) && d->compression != 34676 && d->compression != 34677)
        return Install(c, LogLToGraySwapped);
      return Install(c, LogLToGray);
    case photometric::kLogLuv:
      if (d->bitsPerPixel == 24) return Install(c, LogLuv24ToBgr);
      if (d->bitsPerPixel == 32) return Install(c, LogLuv32ToBgr);
      return rc::kUnsupportedLayout;
    case photometric::kCfa:
    case photometric::kLinearRaw:
      return SetUpRaw(c, d);
    default:
      return rc::kUnsupportedLayout;
  }
  // Bilevel (photometric 0, 1, 3, 4 with 1 bit): the host row is the file row,
  // so only single-sample pages qualify.
  if (d->bitsPerPixel != 1) return rc::kUnsupportedLayout;
  return CopyOrInactive(c, CopyRow);
}

// The planes of one row must always be gathered, so planar data never leaves
// the converter inactive.
ResultCode SelectPlanar(RowConverter* c, TiffDirectory* d) {
  const uint32_t bps = d->bitsPerSample;
  const bool wide = bps == 8 || bps == 16 || bps == 32 || bps == 64;
  bool scaled = false;
  const ResultCode r = SelectScaled(c, d, true, &scaled);
  if (scaled) return r;
  switch (d->photometric) {
    case photometric::kWhiteIsZero:
    case photometric::kBlackIsZero:
      if (!wide || !PlanesFit(d, 1)) return rc::kUnsupportedLayout;
      return Install(c, PickGrayPlanar);
    case photometric::kRgb:
      if (!wide || !PlanesFit(d, 3)) return rc::kUnsupportedLayout;
      return Install(c, PickRgbPlanar);
    case photometric::kSeparated:
      CheckInkSet(c, d);
      if (!c->inkSetIsCmyk || bps != 8 || !PlanesFit(d, 4)) return rc::kUnsupportedLayout;
      return Install(c, CmykPlanarToBgr8);
    default:
      return rc::kUnsupportedLayout;
  }
}

ResultCode SelectReading(RowConverter* c, TiffDirectory* d) {
  // Follow-up operations for the host, whatever the layout.
  if (d->photometric == photometric::kWhiteIsZero) d->flags |= dirflag::kInvertValues;
  if (d->photometric == photometric::kRgb) d->flags |= dirflag::kSwapRedBlue;
  c->sampleFormat = sampleformat::kUnsigned;
  if (const TiffEntry* e = FindEntry(&d->entries, kSampleFormatTag)) {
    const uint32_t f = GetFirstValue(e, d->document);
    if (!rc::IsFailure(f) && f != 0) c->sampleFormat = f;
  }
  // Where the most significant byte of a 16-, 32- or 64-bit sample lies.
  c->msbOffset = 0;
  if (IsLittleEndian(d)) {
    if (d->bitsPerSample == 16) c->msbOffset = 1;
    if (d->bitsPerSample == 32) c->msbOffset = 3;
    if (d->bitsPerSample == 64) c->msbOffset = 7;
  }
  return d->planarConfig == 2 ? SelectPlanar(c, d) : SelectChunky(c, d);
}

ResultCode SelectWriting(RowConverter* c, TiffDirectory* d) {
  const uint32_t bps = d->bitsPerSample;
  switch (d->photometric) {
    case photometric::kWhiteIsZero:
    case photometric::kBlackIsZero:
      if (bps == 1 || bps == 8) return CopyOrInactive(c, CopyRow);
      if (bps == 4) return Install(c, PackIndex4);
      return rc::kUnsupportedLayout;
    case photometric::kRgb:
      return CopyOrInactive(c, CopyRow);
    case photometric::kPalette:
      if (bps == 4) return Install(c, PackIndex4);
      if (bps == 8) return CopyOrInactive(c, CopyRow);
      return rc::kUnsupportedLayout;
    default:
      return rc::kUnsupportedLayout;
  }
}

}  // namespace

ResultCode Select(RowConverter* c, TiffDirectory* d, uint32_t widthDiffers) {
  // Every strip or tile selects again: drop what the previous selection built.
  MKfree(c->yccTables);
  c->yccTables = nullptr;
  c->widthDiffers = widthDiffers;
  c->owner = d;
  c->rowFunction = RowFunctionNotSetUp;
  if (!d) return rc::kInvalidArgument;
  // A DNG raw processor lives on across the strips or tiles of its page only.
  const bool raw = d->ifdOffset != 0 && d->planarConfig != 2 &&
                   (d->photometric == photometric::kCfa || d->photometric == photometric::kLinearRaw);
  if (!raw && c->rawProcessor) {
    DestroyRawProcessor(c->rawProcessor);
    c->rawProcessor = nullptr;
  }
  const ResultCode r = d->ifdOffset != 0 ? SelectReading(c, d) : SelectWriting(c, d);
  if (rc::IsFailure(r)) c->rowFunction = RowFunctionNotSetUp;
  return r;
}

uint32_t RowsPerCall(const RowConverter* c) {
  // Only the DNG raw stage of a CFA page asks for a batch of rows (the height
  // of its repeat pattern).
  return c->rawProcessor ? RawRowsPerCall(c->rawProcessor) : 1;
}

uint32_t ImageRowsPerDecodedRow(const RowConverter* c) {
  return c->owner && c->rowFunction == YccVerticalToBgr ? c->subsampleVert : 1;
}

uint64_t DecodedRowBytes(const TiffDirectory* d, uint32_t width) {
  const RowConverter* c = &d->rowConverter;
  if (c->owner == d && (c->rowFunction == YccSubsampledToBgr || c->rowFunction == YccVerticalToBgr)) {
    const uint64_t h = c->subsampleHoriz, v = c->rowFunction == YccVerticalToBgr ? c->subsampleVert : 1;
    return (width + h - 1) / h * (h * v + 2);
  }
  return (uint64_t(width) * d->bitsPerPixel + 7) / 8;
}
