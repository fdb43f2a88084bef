/*
 * Turns a host image and its save options into the cached parameters and entry list of a new page.
 * SetUpPageTags clears the old parameters, settles sample layout, size, compression and
 * resolution, and adds the entries last, because many of their values are read back from those
 * cached fields. Options come from the image's property list; an absent one leads to a default or
 * to an entry being left out. Entries added with value 0 for texts, strip place, resolution and
 * colour map are placeholders that the page writer completes.
 */
#include "writing/tag_setup.h"

#include "container/property_list.h"
#include "container/tiff_directory.h"
#include "container/tiff_entry.h"
#include "reading/page_information.h"

namespace {

constexpr uint32_t kGray = FourCC("GRAY");
constexpr uint32_t kLevel = FourCC("CLEV");
constexpr uint32_t kJpegQuality = FourCC("JQLT");
constexpr uint32_t kTwoDimensional = FourCC("G32D");
constexpr uint32_t kEolAligned = FourCC("EOL ");
constexpr uint32_t kPredictor = FourCC("PRED");
constexpr uint16_t kT4Options = 292;

bool IntOption(const PropertyList* list, uint32_t k, int32_t* value) { return GetIntProperty(list, k, value); }

int32_t IntOr(const PropertyList* list, uint32_t k, int32_t fallback) {
  int32_t v;
  return GetIntProperty(list, k, &v) ? v : fallback;
}

// A text property whose value is zero counts as absent, so no entry is made that the page writer
// could not fill.
bool HasText(const PropertyList* list, uint32_t k) {
  const Property* p = FindProperty(list, k);
  return p && p->type == proptype::kText && p->value != 0;
}

// alpha is the index of the alpha sample; 0 stands for none, since sample 0 carries grey or
// colour.
void SetLayout(TiffDirectory* d, uint16_t spp, uint16_t bps, uint16_t photometric, uint16_t bpp, uint16_t alpha) {
  d->samplesPerPixel = spp;
  d->bitsPerSample = bps;
  d->photometric = photometric;
  d->bitsPerPixel = bpp;
  d->alphaIndex = alpha;
}

void ApplyImageType(TiffDirectory* d, const PropertyList* props) {
  switch (IntOr(props, key::kImageType, 0)) {
    case 0:
    case 16:
      SetLayout(d, 3, 8, 2, 24, 0);
      break;
    case 1: {
      // WhiteIsZero for "PHOT" 0, else BlackIsZero: the colour table the save
      // preparation set reads "PHOT" the same way, and a 1-bit page can be
      // nothing else (RGB or palette would make a file no reader can take).
      int32_t phot;
      SetLayout(d, 1, 1, IntOption(props, key::kPhotometric, &phot) && uint16_t(phot) == 0 ? 0 : 1, 1, 0);
      break;
    }
    // A nonzero "GRAY" makes the 4-bit page BlackIsZero; otherwise photometric 3 makes it a
    // palette page and brings in the colour map entry later.
    case 5:
      SetLayout(d, 1, 4, IntOr(props, kGray, 0) != 0 ? 1 : 3, 4, 0);
      break;
    case 9:
      SetLayout(d, 1, 8, 3, 8, 0);
      break;
    case 10:
      SetLayout(d, 1, 8, 1, 8, 0);
      break;
    case 13:
      SetLayout(d, 2, 8, 1, 16, 1);
      break;
    case 21:
      SetLayout(d, 4, 8, 2, 32, 3);
      break;
    default:
      // bitsPerPixel keeps the image's bit count.
      SetLayout(d, 1, 1, 0, d->bitsPerPixel, 0);
      break;
  }
}

// The compression the page is written with, and its level or quality.
void SettleCompression(TiffDirectory* d, const PropertyList* props) {
  d->compression = uint16_t(IntOr(props, key::kCompression, 1));
  d->compressionLevel = 0;
  int32_t v;
  // A stored level of 0 becomes 6, while with neither option present the level stays 0 and Deflate
  // raises it to 7 below. A negative value wraps to a huge unsigned one, so -1 fails the upper
  // limit and also ends as the default.
  if (IntOption(props, kLevel, &v)) d->compressionLevel = v == 0 ? 6 : uint32_t(v);
  if (IntOption(props, kJpegQuality, &v)) d->compressionLevel = v == 0 ? 75 : uint32_t(v);
  const uint32_t level = d->compressionLevel;
  switch (d->compression) {
    case 0:
      d->compression = 1;
      break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 32771:
    case 32773:
      break;
    case 7:
      if (level < 1 || level > 100) d->compressionLevel = 75;
      break;
    case 8:
    case 32946:
      if (level < 1 || level > 10) d->compressionLevel = 7;
      break;
    default:
      d->compression = 1;
      break;
  }
}

// The writer differences the rows only for 8-bit samples of equal size, and
// only LZW and Deflate pages announce it.
bool DifferencesRows(const TiffDirectory* d) {
  // Example: LZW with three 8-bit samples has 24 == 8 * 3 and qualifies; a 4-bit palette page
  // fails on its sample size.
  const bool codecTakesIt = d->compression == 5 || d->compression == 8 || d->compression == 32946;
  return codecTakesIt && d->bitsPerSample == 8 && d->bitsPerPixel == 8u * d->samplesPerPixel;
}

}  // namespace

ResultCode SetUpPageTags(TiffDirectory* d, const HostImage* image) {
  const PropertyList* props = image->properties;
  ResetImageParameters(d);
  d->compressionLevel = 0;
  // Must come before ApplyImageType, whose default case keeps this bit count.
  d->bitsPerPixel = image->bitCount;
  ApplyImageType(d, props);
  // The tile size equals the image size because the page is one strip; RowsPerStrip below takes
  // its value from tileLength.
  d->tileWidth = d->imageWidth = image->width;
  d->tileLength = d->imageLength = image->height;
  d->progressTotal = 2 * image->height + 4;
  SettleCompression(d, props);
  d->reducedResolution = uint32_t(IntOr(props, key::kThumbnail, 0));

  int32_t dpiX = 0, dpiY = 0;
  const bool hasX = IntOption(props, key::kDpiX, &dpiX);
  const bool hasY = IntOption(props, key::kDpiY, &dpiY);
  if (hasX || hasY) {
    // One given resolution serves both axes. With only Y = 300, X is first 96 and is then replaced
    // by 300; with only X, Y copies it.
    d->xDpi = hasX ? uint32_t(dpiX) : 96;
    d->yDpi = hasY ? uint32_t(dpiY) : d->xDpi;
    if (!hasX) d->xDpi = d->yDpi;
  }

  EntryList* e = &d->entries;
  bool ok = true;
  // After the first failure the && skips every later SetEntry, so ok stays false and the result is
  // out of memory.
  auto add = [&](uint16_t t, uint32_t value, uint16_t type) { ok = ok && SetEntry(e, t, value, type) != nullptr; };
  add(tag::kNewSubfileType, d->reducedResolution != 0 ? 1 : 0, fieldtype::kLong);
  add(tag::kImageWidth, d->imageWidth, fieldtype::kLong);
  add(tag::kImageLength, d->imageLength, fieldtype::kLong);
  add(tag::kBitsPerSample, d->bitsPerSample, fieldtype::kShort);
  add(tag::kCompression, d->compression, fieldtype::kShort);
  add(tag::kPhotometric, d->photometric, fieldtype::kShort);
  for (const TextTag& t : kTextTags)
    if (HasText(props, t.key)) add(t.tag, 0, fieldtype::kAscii);
  add(tag::kStripOffsets, 0, fieldtype::kLong);
  add(tag::kSamplesPerPixel, d->samplesPerPixel, fieldtype::kShort);
  add(tag::kRowsPerStrip, d->tileLength, fieldtype::kLong);
  add(tag::kStripByteCounts, 0, fieldtype::kLong);
  if (hasX || hasY) {
    add(tag::kXResolution, 0, fieldtype::kRational);
    add(tag::kYResolution, 0, fieldtype::kRational);
  }
  add(tag::kPlanarConfig, d->planarConfig, fieldtype::kShort);
  if (d->compression == 3) {
    // Bit 0 stands for two-dimensional coding and bit 2 for aligned end-of-line codes, so both
    // options together give 5.
    const uint32_t options =
        (IntOr(props, kTwoDimensional, 0) != 0 ? 1 : 0) | (IntOr(props, kEolAligned, 0) != 0 ? 4 : 0);
    add(kT4Options, options, fieldtype::kLong);
  }
  add(tag::kResolutionUnit, 2, fieldtype::kShort);
  int32_t predictor;
  if (IntOption(props, kPredictor, &predictor))
    add(tag::kPredictor, predictor != 0 && DifferencesRows(d) ? 2 : 1, fieldtype::kShort);
  if (d->photometric == 3) add(tag::kColorMap, 0, fieldtype::kShort);
  // In TIFF, ExtraSamples 2 means alpha that is not premultiplied into the colours.
  if (d->alphaIndex != 0) add(tag::kExtraSamples, 2, fieldtype::kShort);
  return ok ? rc::kOk : rc::kOutOfMemory;
}
