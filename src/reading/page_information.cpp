/*
 * Turns the entries of a TIFF directory into cached image parameters, and those into a host page
 * record. DescribePage finds the page and loads its entries if needed; FillPageInformation then
 * calls LoadImageParameters unless a flag shows the parameters are cached, picks the pixel kind
 * and fills in sizes, colour table and properties. Entries must be loaded before parameters, and
 * parameters before the kind is classified. Read helpers return a count or a failure code in the
 * same number, so results are tested before they serve as counts.
 */
#include "reading/page_information.h"

#include <cmath>
#include <cstring>

#include "container/property_list.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "pixels/row_converter.h"
#include "platform/runtime.h"

const TextTag kTextTags[9] = {
    {tag::kDocumentName, key::kTitle},    {tag::kImageDescription, key::kDescription},
    {tag::kMake, key::kMake},             {tag::kModel, key::kModel},
    {tag::kSoftware, key::kSoftware},     {tag::kDateTime, key::kCreationTime},
    {tag::kArtist, key::kAuthor},         {tag::kHostComputer, key::kHostComputer},
    {tag::kCopyright, key::kCopyright},
};

namespace {

// Returns 0 for a tag that carries no text, which FillPageInformation uses as its test for
// skipping an entry.
uint32_t TextKeyOf(uint16_t t) {
  for (const TextTag& tt : kTextTags)
    if (tt.tag == t) return tt.key;
  return 0;
}

// Dots per inch rounded to an integer, saturating for values no u32 holds.
uint32_t RoundDpi(float resolution) {
  float rounded = resolution + 0.5f;
  // Written as a negated comparison so that NaN also saturates instead of reaching the cast. An
  // ordinary 71.6 becomes 72.1 and is cut to 72.
  if (!(rounded < 4294967296.0f)) return 0xFFFFFFFF;
  return static_cast<uint32_t>(rounded);
}

}  // namespace

ResultCode LoadImageParameters(TiffDirectory* d) {
  TiffDocument* doc = d->document;
  // Values the stream or memory failed to deliver leave the parameters
  // unknown, not at their defaults: the failure is returned and the next
  // call reads them again.
  ResultCode failure = rc::kOk;
  // A repeated call must not see values from an earlier one. The zeros in tileWidth and tileLength
  // mean "not given" and are replaced after the loop.
  ResetImageParameters(d);
  d->tileWidth = 0;
  d->tileLength = 0;
  // SamplesPerPixel first, so BitsPerSample finds it whatever the entry order.
  d->samplesPerPixel = 1;
  if (const TiffEntry* e = FindEntry(&d->entries, tag::kSamplesPerPixel))
    d->samplesPerPixel = static_cast<uint16_t>(GetSingleValue(e));
  bool newSubfileSeen = false;
  for (uint64_t i = 0; i < d->entries.count; ++i) {
    const TiffEntry* e = &d->entries[i];
    switch (e->tag) {
      case tag::kNewSubfileType:
        d->reducedResolution = GetSingleValue(e) & 1;
        newSubfileSeen = true;
        break;
      case tag::kSubfileType:
        // NewSubfileType wins in either order: coming later it overwrites this value, and coming
        // earlier it has set newSubfileSeen.
        if (!newSubfileSeen) d->reducedResolution = GetSingleValue(e) == 2 ? 1 : 0;
        break;
      case tag::kImageWidth:
        d->imageWidth = GetSingleValue(e);
        break;
      case tag::kImageLength:
        d->imageLength = GetSingleValue(e);
        break;
      case tag::kBitsPerSample: {
        // A stored SamplesPerPixel of 0 is replaced by the number of values in this entry.
        if (d->samplesPerPixel == 0) d->samplesPerPixel = static_cast<uint16_t>(e->count);
        uint16_t local[16];
        uint16_t* values = local;
        if (d->samplesPerPixel > 16)
          values = static_cast<uint16_t*>(MKallocI(uint64_t(d->samplesPerPixel) * 2, 255));
        if (!values) failure = rc::kOutOfMemory;
        uint32_t got = (d->samplesPerPixel && values) ? ReadU16s(e, values, d->samplesPerPixel, doc) : 0;
        if (IsStreamOrMemoryFailure(got)) {
          failure = got;
        } else if (!rc::IsFailure(got) && got > 0) {
          d->bitsPerSample = values[0];
          uint16_t sum = 0;
          for (uint32_t k = 0; k < got; ++k) sum = static_cast<uint16_t>(sum + values[k]);
          // Writers that store one value for all samples are common; the
          // samples without a value of their own take the last one given.
          for (uint32_t k = got; k < d->samplesPerPixel; ++k) sum = static_cast<uint16_t>(sum + values[got - 1]);
          d->bitsPerPixel = sum;
        } else {
          // Without a usable list only bitsPerSample is taken from the entry; bitsPerPixel keeps
          // its reset value.
          const uint32_t first = GetFirstValue(e, doc);
          if (IsStreamOrMemoryFailure(first)) failure = first;
          d->bitsPerSample = static_cast<uint16_t>(first);
        }
        // Only a list of more than 16 samples lives on the heap; the local array must not be
        // freed.
        if (values != local) MKfree(values);
        break;
      }
      case tag::kCompression:
        d->compression = static_cast<uint16_t>(GetSingleValue(e));
        break;
      case tag::kPhotometric:
        d->photometric = static_cast<uint16_t>(GetSingleValue(e));
        break;
      case tag::kFillOrder:
        d->fillOrder = static_cast<uint16_t>(GetSingleValue(e));
        break;
      case tag::kOrientation:
        d->orientation = static_cast<uint16_t>(GetSingleValue(e));
        break;
      case tag::kPlanarConfig:
        d->planarConfig = static_cast<uint16_t>(GetSingleValue(e));
        break;
      case tag::kRowsPerStrip:
        // Strips are kept as tiles that span the image width, so later code handles one geometry.
        // With RowsPerStrip 64 on an image 1000 wide, the chunks become 1000 by 64.
        d->tileLength = GetSingleValue(e);
        d->isTiled = 0;
        break;
      case tag::kTileWidth:
        d->tileWidth = GetSingleValue(e);
        d->isTiled = 1;
        break;
      case tag::kTileLength:
        d->tileLength = GetSingleValue(e);
        d->isTiled = 1;
        break;
      case tag::kExtraSamples: {
        d->alphaIndex = 0;
        uint8_t extra[16];
        uint32_t got = ReadBytes(e, extra, 16, doc);
        if (IsStreamOrMemoryFailure(got)) failure = got;
        if (rc::IsFailure(got)) got = 0;
        d->extraSampleCount = static_cast<uint16_t>(got);
        // Extra samples follow the colour samples, and type 2 is unassociated alpha. With four
        // samples and one extra of type 2, the index is 4 - 1 + 0 = 3. An index of 0 means that
        // none was found, and the last match wins. This relies on SamplesPerPixel having been read
        // before the loop.
        for (uint32_t j = 0; j < got; ++j)
          if (extra[j] == 2) d->alphaIndex = static_cast<uint16_t>(d->samplesPerPixel - d->extraSampleCount + j);
        break;
      }
      default:
        break;
    }
  }
  // With one sample both layouts store the same bytes, so the page takes the contiguous path.
  if (d->planarConfig == 2 && d->samplesPerPixel == 1) d->planarConfig = 1;
  if (d->isTiled == 0 || d->tileWidth == 0) d->tileWidth = d->imageWidth;
  // Without a row count the whole image forms a single strip.
  if (d->tileLength == 0) d->tileLength = d->imageLength;
  // The loop runs to its end even after a failure, so the last one recorded is returned. The
  // loaded flag stays unset, which makes the next caller try again.
  if (failure != rc::kOk) return failure;
  d->flags |= dirflag::kParametersLoaded;
  return rc::kOk;
}

ResultCode DescribePage(TiffDocument* doc, int32_t page, HostImage* image) {
  if (!image) return rc::kInvalidArgument;
  if (page < 0 || uint32_t(page) >= doc->PageCount()) return rc::kPageOutOfRange;
  TiffDirectory* d = doc->PageAt(uint32_t(page));
  if (!d) return rc::kNotFound;
  if (!SetIntProperty(image->properties, key::kFormat, int32_t(kFormatIdTiff))) return rc::kOutOfMemory;
  if (!(d->flags & dirflag::kEntriesLoaded)) {
    const ResultCode r = d->LoadEntries();
    // Other failures do not stop here: the page is described from the entries the directory has.
    if (IsStreamOrMemoryFailure(r)) return r;
  }
  image->pageIndex = page;
  return FillPageInformation(d, image);
}

namespace {

// Reads a ColorMap into the record's colour table; the number of values
// read (0: none usable), or a failure of the stream or of memory.
uint32_t ReadColourMap(TiffDirectory* d, HostImage* image, uint32_t maxValues) {
  TiffEntry* e = FindEntry(&d->entries, tag::kColorMap);
  if (!e) return 0;
  // Callers may ask for at most 768 values, three channels of 256 colours.
  uint16_t values[768];
  uint32_t v = ReadU16s(e, values, maxValues, d->document);
  if (IsStreamOrMemoryFailure(v)) return v;
  if (rc::IsFailure(v) || v < 3) return 0;
  // The map holds all reds, then all greens, then all blues. Six values give n = 2, so colour 1
  // takes its channels from values 1, 3 and 5. The high byte of each 16-bit value is kept, turning
  // 0xFFFF into 0xFF.
  uint32_t n = v / 3;
  for (uint32_t i = 0; i < n; ++i) {
    image->colourTable[i].red = static_cast<uint8_t>(values[i] >> 8);
    image->colourTable[i].green = static_cast<uint8_t>(values[n + i] >> 8);
    image->colourTable[i].blue = static_cast<uint8_t>(values[2 * n + i] >> 8);
  }
  return v;
}

void GreyRamp(HostImage* image) {
  for (uint32_t i = 0; i < 256; ++i) {
    image->colourTable[i].blue = image->colourTable[i].green = image->colourTable[i].red = static_cast<uint8_t>(i);
  }
}

}  // namespace

ResultCode FillPageInformation(TiffDirectory* d, HostImage* image) {
  if (!image) return rc::kInvalidArgument;
  if (!(d->flags & dirflag::kParametersLoaded)) {
    const ResultCode r = LoadImageParameters(d);
    if (rc::IsFailure(r)) return r;
  }
  TiffDocument* doc = d->document;
  PropertyList* props = image->properties;
  // A property the list cannot take is a description the host never gets.
  bool stored = true;
  // The property is set before the old result is combined, so one failure does not keep later
  // properties from being stored but still turns the final result into kOutOfMemory.
  auto setInt = [&](uint32_t k, int32_t v) { stored = SetIntProperty(props, k, v) != 0 && stored; };
  const uint32_t kind = ClassifyPixelKind(d);
  image->pixelKind = kind;
  image->width = d->imageWidth;
  image->height = d->imageLength;
  image->planes = 1;
  switch (kind) {
    case pixelkind::kBilevel: {
      const uint32_t read = ReadColourMap(d, image, 6);
      if (IsStreamOrMemoryFailure(read)) return read;
      bool mapped = read != 0;
      // Without a map, index 0 is black and index 1 white.
      if (!mapped) {
        image->colourTable[0].blue = image->colourTable[0].green = image->colourTable[0].red = 0;
        image->colourTable[1].blue = image->colourTable[1].green = image->colourTable[1].red = 0xFF;
      }
      setInt(key::kImageType, mapped ? 2 : 1);
      image->bitCount = 1;
      image->coloursUsed = 2;
      break;
    }
    case pixelkind::kPalette8:
      setInt(key::kImageType, 9);
      image->bitCount = 8;
      image->coloursUsed = 256;
      // A palette page has no substitute colours: a missing map ends the call with a warning,
      // before resolution and text are handled.
      if (const uint32_t read = ReadColourMap(d, image, 768); read == 0 || IsStreamOrMemoryFailure(read))
        return read == 0 ? rc::kWarnPaletteCorrupted : read;
      break;
    case pixelkind::kGray8:
      setInt(key::kImageType, 10);
      image->bitCount = 8;
      image->coloursUsed = 256;
      GreyRamp(image);
      break;
    case pixelkind::kGrayAlpha:
      setInt(key::kImageType, 13);
      image->bitCount = 16;
      image->coloursUsed = 256;
      GreyRamp(image);
      break;
    case pixelkind::kBgr:
      setInt(key::kImageType, 16);
      image->bitCount = 24;
      image->coloursUsed = 0;
      break;
    default:
      setInt(key::kImageType, 21);
      image->bitCount = 32;
      image->coloursUsed = 0;
      break;
  }

  float xRes = 0, yRes = 0;
  bool haveX = false, haveY = false;
  uint32_t unit = 0;
  for (uint64_t i = 0; i < d->entries.count; ++i) {
    TiffEntry* e = &d->entries[i];
    switch (e->tag) {
      case tag::kXResolution:
      case tag::kYResolution: {
        float value;
        uint32_t got = ReadFloats(e, &value, 1, doc);
        if (IsStreamOrMemoryFailure(got)) return got;
        // A resolution that cannot be read for reasons other than stream or memory counts as 96.
        if (got != 1) value = 96.0f;
        if (e->tag == tag::kXResolution) {
          xRes = value;
          haveX = true;
        } else {
          yRes = value;
          haveY = true;
        }
        break;
      }
      case tag::kResolutionUnit:
        unit = GetSingleValue(e);
        break;
      case tag::kLig:
        setInt(key::kLigValue, int32_t(EntryValueField(e)));
        setInt(key::kLigCount, int32_t(e->count));
        break;
      default:
        if (uint32_t k = TextKeyOf(e->tag)) {
          // The text ends at its first zero byte or where the read stopped,
          // whatever count the entry claims.
          DString text;
          ResultCode r;
          const char* chars = ReadText(e, &text, doc, &r);
          if (!chars && IsStreamOrMemoryFailure(r)) return r;
          // Text that cannot be read is stored as an empty string, so its key is still set.
          stored = SetTextProperty(props, k, chars ? chars : "", chars ? text.GetLength() : 0) != 0 && stored;
        }
        break;
    }
  }
  // Unit 3 means per centimetre. The conversion waits until the loop is over because the unit
  // entry may follow the resolutions: 118.11 per centimetre becomes 299.9994 and rounds to 300.
  if (unit == 3) {
    xRes *= 2.54f;
    yRes *= 2.54f;
  }
  // A missing, zero or negative resolution sets no property and leaves the directory's own value
  // alone.
  if (haveX && xRes > 0) {
    d->xDpi = RoundDpi(xRes);
    setInt(key::kDpiX, int32_t(d->xDpi));
  }
  if (haveY && yRes > 0) {
    d->yDpi = RoundDpi(yRes);
    setInt(key::kDpiY, int32_t(d->yDpi));
  }
  setInt(key::kCompression, d->compression);
  setInt(key::kPhotometric, d->photometric);
  setInt(key::kBitsPerPixel, d->bitsPerPixel);
  setInt(key::kBitsPerSample, d->bitsPerSample);
  setInt(key::kThumbnail, int32_t(d->reducedResolution));
  return stored ? rc::kOk : rc::kOutOfMemory;
}
