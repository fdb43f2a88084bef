// The parameter tables of the TIFF and DNG formats. Every record is built at
// compile time (constexpr, constinit), so the tables need no start-up code and
// stay read-only; defaults are looked up by value while compiling.
#include "plugin/parameter_tables.h"

#include <cstddef>

#include "platform/codec_library.h"

// Not defined and never called at run time: every helper below is consteval,
// so a default missing from its choice list stops the compile here.
void DefaultValueNotInChoiceList();

namespace {

using namespace paramkind;

// Finds the default's record by value and returns its address, so the default stays right when a
// list is reordered. ChoiceOf(kNoYes, 1) gives the address of the second record. The address ends
// up in a table, so the list must have static storage. It serves both record types because each
// has a value field.
template <typename Record, size_t N>
consteval const Record* ChoiceOf(const Record (&list)[N], uint32_t value) {
  for (size_t i = 0; i < N; ++i) {
    if (list[i].value == value) return &list[i];
  }
  DefaultValueNotInChoiceList();
  return nullptr;
}

// The key parameter takes exactly four characters plus the terminator, so shorter keys are padded
// with a blank, as in "BPP ". A count of 0 with two null pointers means neither a default nor a
// list of values.
consteval FormatParameter Text(const char (&key)[5], const char16_t* name) {
  return {FourCC(key), 0, kText, nullptr, nullptr, name};
}

// A number that may take any value.
consteval FormatParameter AnyNumber(const char (&key)[5], const char16_t* name) {
  return {FourCC(key), 0, kNumber, nullptr, nullptr, name};
}

// A number restricted to the listed values.
template <size_t N>
consteval FormatParameter NumberOf(const char (&key)[5], const uint32_t (&values)[N], const char16_t* name) {
  return {FourCC(key), uint32_t(N), kNumber, nullptr, values, name};
}

// The count is 1 although minMax holds two numbers. The default comes by reference because its
// address is stored: pass a named constant of static storage, since a literal would leave the
// record pointing at a temporary and the table would not compile.
consteval FormatParameter Range(const char (&key)[5], const uint32_t& defaultValue, const uint32_t (&minMax)[2],
                                const char16_t* name) {
  return {FourCC(key), 1, kRange, &defaultValue, minMax, name};
}

// A choice without a named default (information sets only describe values).
template <size_t N>
consteval FormatParameter Choice(const char (&key)[5], const ChoiceRecord (&list)[N], const char16_t* name) {
  return {FourCC(key), uint32_t(N), kChoice, nullptr, list, name};
}

// The extra number before the name selects this overload. The record stores the default as a
// pointer into the list, not as a value or an index.
template <size_t N>
consteval FormatParameter Choice(const char (&key)[5], const ChoiceRecord (&list)[N], uint32_t defaultValue,
                                 const char16_t* name) {
  return {FourCC(key), uint32_t(N), kChoice, ChoiceOf(list, defaultValue), list, name};
}

// Same layout as Choice, but the kind must be kNestedChoice, because the records behind the
// pointer have another shape: they also carry a count and a pointer to further parameters.
template <size_t N>
consteval FormatParameter Nested(const char (&key)[5], const NestedChoiceRecord (&list)[N], uint32_t defaultValue,
                                 const char16_t* name) {
  return {FourCC(key), uint32_t(N), kNestedChoice, ChoiceOf(list, defaultValue), list, name};
}

// A choice that opens further parameters once selected. N comes from the array itself, so adding
// an option to the nested array needs no change here; that array must be defined before the list
// that uses it.
template <size_t N>
consteval NestedChoiceRecord With(uint32_t value, const FormatParameter (&nested)[N], const char16_t* name) {
  return {value, uint32_t(N), nested, name};
}

// A choice that opens nothing: nested count 0 and a null pointer.
consteval NestedChoiceRecord Leaf(uint32_t value, const char16_t* name) { return {value, 0, nullptr, name}; }

// ---------------------------------------------------------------------------
// Choice lists shared by several parameters.

constexpr ChoiceRecord kNoYes[] = {{0, u"No"}, {1, u"Yes"}};

// The values are image type numbers, not bit depths: 16 is 24-bit true color, while 16 bits with
// alpha is type 13. kTiffSaveImageTypes repeats these numbers and names, so change both together.
constexpr ChoiceRecord kTiffImageTypes[] = {
    {1, u"1 (Black & White)"},
    {5, u"4 (Indexed)"},
    {9, u"8 (Indexed)"},
    {10, u"8 (GrayScale)"},
    {13, u"16 (Gray with Alpha)"},
    {16, u"24 (True-Color)"},
    {21, u"32 (True-Color with Alpha)"},
};

// The information set's compression names; "Lempel-Ziv  & Welch" keeps its
// double blank, which hosts display as given.
constexpr ChoiceRecord kTiffCompressions[] = {
    {1, u"No Compression"},
    {2, u"CCITT modified Huffman RLE"},
    {3, u"CCITT Group 3 fax"},
    {4, u"CCITT Group 4 fax"},
    {5, u"Lempel-Ziv  & Welch"},
    {6, u"JPEG (Old style 6.0 spec.)"},
    {7, u"JPEG DCT"},
    {32771, u"CCITT RLE with word alignment"},
    {32773, u"Macintosh PackBits RLE"},
    {32809, u"ThunderScan RLE"},
    {8, u"Deflate compression, 6.0 spec."},
    {32946, u"Deflate compression"},
    {34676, u"SGI Log Luminance RLE"},
    {34677, u"SGI Log 24-bit packed"},
};

constexpr ChoiceRecord kTiffPhotometrics[] = {
    {0, u"Min value is white"}, {1, u"Min value is black"}, {2, u"RGB color model"},
    {3, u"color map indexed"},  {4, u"holdout mask"},       {5, u"color separations usually CMYK"},
    {6, u"YCbCr CCIR 601"},     {8, u"1976 CIE L*a*b*"},    {9, u"ICC L*a*b* [Adobe TIFF Technote 4]"},
    {10, u"ITU L*a*b*"},        {32844, u"CIE Log2(L)"},    {32845, u"CIE Log2(L) (u',v')"},
};

// Every depth is listed separately because NumberOf publishes an explicit set of values, not a
// minimum and maximum.
constexpr uint32_t kTiffBitsPerPixel[] = {1, 4, 8, 16, 24, 32, 48, 64};
constexpr uint32_t kTiffBitsPerSample[] = {1, 4, 8, 16, 32};

// These are named objects because Range stores their addresses. Each pair is minimum, then
// maximum. Range does not compare a default with its pair, so keep it inside by hand: 96 lies
// within 50 to 9600, 7 within 1 to 10 and 75 within 1 to 100.
constexpr uint32_t kDpiDefault = 96;
constexpr uint32_t kDpiRange[2] = {50, 9600};
constexpr uint32_t kLevelDefault = 7;
constexpr uint32_t kLevelRange[2] = {1, 10};
constexpr uint32_t kQualityDefault = 75;
constexpr uint32_t kQualityRange[2] = {1, 100};

// ---------------------------------------------------------------------------
// Save-option tree: compression lists and their nested parameters.

constexpr FormatParameter kGroup3Options[] = {
    Choice("G32D", kNoYes, 1, u"2D Encoding"),
    Choice("EOL ", kNoYes, 0, u"Byte Align EOL"),
};
// For Deflate on bilevel and four-bit images, where no predictor is offered.
constexpr FormatParameter kLevelOnly[] = {
    Range("CLEV", kLevelDefault, kLevelRange, u"Compression Level"),
};
// The predictor defaults to Yes for LZW, whereas the Deflate options below default the same key to
// No.
constexpr FormatParameter kLzwPredictor[] = {
    Choice("PRED", kNoYes, 1, u"Use Predictor"),
};
constexpr FormatParameter kDeflateLevelPredictor[] = {
    Range("CLEV", kLevelDefault, kLevelRange, u"Compression Level"),
    Choice("PRED", kNoYes, 0, u"Use Predictor"),
};
// Reached only through compression 7 in kJpegCompressions.
constexpr FormatParameter kJpegQuality[] = {
    Range("JQLT", kQualityDefault, kQualityRange, u"JPEG Quality"),
};

// The only save list with the CCITT choices 2, 3, 4 and 32771. Just two entries open further
// options: 3 leads to the Group 3 settings and 8 to the Deflate level. Deflate is offered as 8
// alone; the information set also names 32946.
constexpr NestedChoiceRecord kBilevelCompressions[] = {
    Leaf(1, u"No Compression"),
    Leaf(2, u"CCITT modified Huffman RLE"),
    With(3, kGroup3Options, u"CCITT Group 3 fax"),
    Leaf(4, u"CCITT Group 4 fax"),
    Leaf(5, u"LZW (Lempel-Ziv & Welch)"),
    Leaf(32771, u"CCITT RLE with word alignment"),
    Leaf(32773, u"Macintosh PackBits RLE"),
    With(8, kLevelOnly, u"Deflate compression"),
};
// LZW is a leaf here and Deflate opens the level alone, so a four-bit image is never asked about a
// predictor.
constexpr NestedChoiceRecord kFourBitCompressions[] = {
    Leaf(1, u"No Compression"),
    Leaf(5, u"LZW (Lempel-Ziv & Welch)"),
    Leaf(32773, u"Macintosh PackBits RLE"),
    With(8, kLevelOnly, u"Deflate compression"),
};
// Both LZW and Deflate offer the predictor in this list, each through its own nested array because
// their defaults differ.
constexpr NestedChoiceRecord kGeneralCompressions[] = {
    Leaf(1, u"No Compression"),
    With(5, kLzwPredictor, u"LZW (Lempel-Ziv & Welch)"),
    Leaf(32773, u"Macintosh PackBits RLE"),
    With(8, kDeflateLevelPredictor, u"Deflate compression"),
};
// The general list with one more entry, 7, which opens the quality setting. A change to the other
// entries belongs in both lists.
constexpr NestedChoiceRecord kJpegCompressions[] = {
    Leaf(1, u"No Compression"),
    With(5, kLzwPredictor, u"LZW (Lempel-Ziv & Welch)"),
    With(7, kJpegQuality, u"JPEG DCT"),
    Leaf(32773, u"Macintosh PackBits RLE"),
    With(8, kDeflateLevelPredictor, u"Deflate compression"),
};

// Only bilevel images ask for a photometric when saving; the other image types have no PHOT
// option.
constexpr ChoiceRecord kBilevelPhotometrics[] = {
    {0, u"Min value is White"},
    {1, u"Min value is Black"},
};

// Nested parameters of each image type.
constexpr FormatParameter kBilevelOptions[] = {
    Choice("PHOT", kBilevelPhotometrics, 0, u"Photometric"),
    Choice("DITH", kNoYes, 1, u"Dither"),
    Nested("COMP", kBilevelCompressions, 4, u"Compression"),
};
// The default 8 resolves to the fourth record of kFourBitCompressions, which opens kLevelOnly, so
// an untouched four-bit save leads to Deflate with level 7. GRAY appears in no other option list.
constexpr FormatParameter kFourBitOptions[] = {
    Nested("COMP", kFourBitCompressions, 8, u"Compression"),
    Choice("DITH", kNoYes, 1, u"Dither"),
    Choice("GRAY", kNoYes, 1, u"Grayscale Palette"),
};
constexpr FormatParameter kIndexedOptions[] = {
    Nested("COMP", kGeneralCompressions, 8, u"Compression"),
    Choice("DITH", kNoYes, 1, u"Dither"),
};
// Types 13 and 21 (and DNG's 16 and 32 bits per pixel) offer the general list,
// types 10 and 16 the list with JPEG.
constexpr FormatParameter kGeneralOnly[] = {
    Nested("COMP", kGeneralCompressions, 8, u"Compression"),
};
// The default is PackBits, 32773, although JPEG is in the list. JPEG and its quality setting come
// into play only when the host picks 7.
constexpr FormatParameter kJpegOnly[] = {
    Nested("COMP", kJpegCompressions, 32773, u"Compression"),
};

// Root of the TIFF save tree: the image type selects the options below it. Type 16 leads to
// kJpegOnly, whose COMP default 32773 is a leaf; choosing 7 there instead opens JQLT with default
// 75.
constexpr NestedChoiceRecord kTiffSaveImageTypes[] = {
    With(1, kBilevelOptions, u"1 (Black & White)"),
    With(5, kFourBitOptions, u"4 (Indexed)"),
    With(9, kIndexedOptions, u"8 (Indexed)"),
    With(10, kJpegOnly, u"8 (GrayScale)"),
    With(13, kGeneralOnly, u"16 (Gray with Alpha)"),
    With(16, kJpegOnly, u"24 (True-Color)"),
    With(21, kGeneralOnly, u"32 (True-Color with Alpha)"),
};

// These values are bits per pixel, unlike the TIFF tree's image types: 16 means gray with alpha
// here but 24-bit true color there. Both entries use the general list, so DNG saving offers no
// JPEG.
constexpr NestedChoiceRecord kDngSaveBitsPerPixel[] = {
    With(16, kGeneralOnly, u"16 Bits Per Pixel (Grayscale with Alpha)"),
    With(32, kGeneralOnly, u"32 Bits Per Pixel (True Color with Alpha)"),
};

// ---------------------------------------------------------------------------
// DNG information values.

constexpr ChoiceRecord kDngImageTypes[] = {
    {10, u"8 (GrayScale)"},
    {12, u"16 (GrayScale)"},
    {16, u"24 (True-Color)"},
    {18, u"48 (True-Color)"},
};
constexpr ChoiceRecord kDngCompressions[] = {
    {1, u"No Compression"},
    {7, u"JPEG DCT"},
};
// The last two values also matter when reading: with compression 7 they make CreateCodec choose
// the lossless JPEG row codec.
constexpr ChoiceRecord kDngPhotometrics[] = {
    {0, u"Min value is white"},
    {1, u"Min value is black"},
    {2, u"RGB color model"},
    {32803, u"Color filter array (raw sensor data)"},
    {34892, u"Linear raw (demosaiced)"},
};
// With three samples per pixel, 24, 48 and 96 correspond to 8, 16 and 32 bits per sample.
constexpr uint32_t kDngBitsPerPixel[] = {8, 16, 24, 32, 48, 96};
constexpr uint32_t kDngBitsPerSample[] = {8, 16, 32};

}  // namespace

// ---------------------------------------------------------------------------
// Top-level tables.

constinit const FormatParameter kTiffInformation[kTiffInformationCount] = {
    Choice("THUM", kNoYes, 0, u"Thumbnail"),
    Choice("ITYP", kTiffImageTypes, u"Image Type"),
    Choice("COMP", kTiffCompressions, u"Compression"),
    Choice("PHOT", kTiffPhotometrics, u"Photometric Interpretation"),
    AnyNumber("DPIX", u"Horizontal DPI"),
    AnyNumber("DPIY", u"Vertical DPI"),
    NumberOf("BPP ", kTiffBitsPerPixel, u"Bits Per Pixel"),
    NumberOf("BPS ", kTiffBitsPerSample, u"Bits Per Sample"),
    Text("TX00", u"Title"),
    Text("TX02", u"Description"),
    Text("TX05", u"Software"),
    Text("TX04", u"Creation Time"),
    Text("TX01", u"Author"),
    Text("TX03", u"Copyright"),
    Text("TT01", u"HostComputer"),
    Text("TT02", u"Make"),
    Text("TT03", u"Model"),
};

// The nine text options close both save-option sets.
#define SAVE_OPTION_TEXTS                                                                                          \
  Text("TX00", u"Title"), Text("TX02", u"Description"), Text("TX05", u"Software"), Text("TX04", u"Creation Time"), \
      Text("TX01", u"Author"), Text("TX03", u"Copyright"), Text("TT01", u"HostComputer"), Text("TT02", u"Make"),   \
      Text("TT03", u"Model")

// Four options of its own and the nine shared texts make 13. The size comes from the header, so
// raise that count when adding a record. A count that is too large would still compile and leave
// empty records at the end.
constinit const FormatParameter kTiffSaveOptions[kTiffSaveOptionCount] = {
    Nested("ITYP", kTiffSaveImageTypes, 16, u"Image type"),
    Range("DPIX", kDpiDefault, kDpiRange, u"X-DPI"),
    Range("DPIY", kDpiDefault, kDpiRange, u"Y-DPI"),
    Choice("THUM", kNoYes, 0, u"Thumbnail"),
    SAVE_OPTION_TEXTS,
};

// Twenty records: eight values, eight texts shared with TIFF and four texts found only here. TT01,
// which the TIFF information set has, is left out.
constinit const FormatParameter kDngInformation[kDngInformationCount] = {
    Choice("THUM", kNoYes, 0, u"Thumbnail"),
    Choice("ITYP", kDngImageTypes, u"Image Type"),
    Choice("COMP", kDngCompressions, u"Compression"),
    Choice("PHOT", kDngPhotometrics, u"Photometric Interpretation"),
    AnyNumber("DPIX", u"Horizontal DPI"),
    AnyNumber("DPIY", u"Vertical DPI"),
    NumberOf("BPP ", kDngBitsPerPixel, u"Bits Per Pixel"),
    NumberOf("BPS ", kDngBitsPerSample, u"Bits Per Sample"),
    Text("TX00", u"Title"),
    Text("TX02", u"Description"),
    Text("TX05", u"Software"),
    Text("TX04", u"Creation Time"),
    Text("TX01", u"Author"),
    Text("TX03", u"Copyright"),
    Text("TT02", u"Make"),
    Text("TT03", u"Model"),
    Text("DVer", u"DNG Version"),
    Text("DCam", u"Camera Model"),
    Text("SVum", u"Camera Serial Number"),
    Text("Lens", u"Camera Lens Info"),
};

// The tree starts at BPP instead of ITYP. Its default 16 resolves to the first record of
// kDngSaveBitsPerPixel, and from there to Deflate as the default compression.
constinit const FormatParameter kDngSaveOptions[kDngSaveOptionCount] = {
    Nested("BPP ", kDngSaveBitsPerPixel, 16, u"Bits Per Pixel"),
    Range("DPIX", kDpiDefault, kDpiRange, u"X-DPI"),
    Range("DPIY", kDpiDefault, kDpiRange, u"Y-DPI"),
    Choice("THUM", kNoYes, 0, u"Thumbnail"),
    SAVE_OPTION_TEXTS,
};

#undef SAVE_OPTION_TEXTS

// A table does not carry its own length, so each call must pair it with its own count: 17 for
// information, 13 for save options.
ResultCode GetParametersTiff(FormatParameterList* list, uint32_t flags, int32_t full) {
  if (full != 0) return Fill_FormatParameters(list, kTiffInformation, kTiffInformationCount, flags);
  return Fill_FormatParameters(list, kTiffSaveOptions, kTiffSaveOptionCount, flags);
}

// The counts here are 20 for information and 13 for save options.
ResultCode GetParametersDng(FormatParameterList* list, uint32_t flags, int32_t full) {
  if (full != 0) return Fill_FormatParameters(list, kDngInformation, kDngInformationCount, flags);
  return Fill_FormatParameters(list, kDngSaveOptions, kDngSaveOptionCount, flags);
}
