// Saving on the host side: the save options go into a target image's
// property list, the module's PrepareSave says what the target must hold
// (pixel kind, bit count, colour table, follow-up codes), and the source image
// is converted into it: colour reduction to the table (nearest colour, or
// Floyd-Steinberg error diffusion when dithering is asked), a palette of the
// image's own colours or a median-cut palette for 8-bit and 4-bit indexed
// types, red/blue swap. Row suppliers then hand the converted rows to the
// module's page writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/format_module.h"
#include "host/image_buffer.h"
#include "platform/host_abi.h"
#include "platform/runtime.h"

namespace host {

// Property keys of the save options.
namespace savekey {
constexpr uint32_t Key(const char (&k)[5]) {
  return uint32_t(uint8_t(k[0])) << 24 | uint32_t(uint8_t(k[1])) << 16 | uint32_t(uint8_t(k[2])) << 8 |
         uint32_t(uint8_t(k[3]));
}
constexpr uint32_t kImageType = Key("ITYP");
constexpr uint32_t kCompression = Key("COMP");
constexpr uint32_t kPhotometric = Key("PHOT");
constexpr uint32_t kGrayPalette = Key("GRAY");
constexpr uint32_t kDither = Key("DITH");
constexpr uint32_t kLevel = Key("CLEV");
constexpr uint32_t kQuality = Key("JQLT");
constexpr uint32_t kThumbnail = Key("THUM");
constexpr uint32_t kDpiX = Key("DPIX");
constexpr uint32_t kDpiY = Key("DPIY");
constexpr uint32_t kTwoDimensional = Key("G32D");
constexpr uint32_t kByteAlignedEol = Key("EOL ");
constexpr uint32_t kPredictor = Key("PRED");
}  // namespace savekey

// Follow-up codes that PrepareSave appends.
namespace savecode {
constexpr uint32_t kSwapRedBlue = 2;
constexpr uint32_t kMapToTable = 13;
constexpr uint32_t kDither = 14;
}  // namespace savecode

// The nine text keys, as the user names them (TX00 ... TT03).
const std::vector<std::string>& SaveTextKeys();

// Options chosen on the command line; only what is set goes into the list,
// the module fills in its defaults for the rest.
struct SaveOptions {
  std::optional<uint32_t> imageType, compression, quality, level, photometric, dpiX, dpiY;
  std::optional<uint32_t> twoDimensional, byteAlignedEol;
  bool predictor = false, dither = false, grayPalette = false, thumbnail = false;
  std::vector<std::pair<std::string, std::string>> texts;  // key (e.g. "TX02"), UTF-8 value
};

// Compression by name (none, lzw, deflate, packbits, jpeg, g3, g4, mh) or
// number; false for anything else.
bool ParseCompression(const std::string& text, uint32_t& value);

// Writes the options into the list. False when the list cannot grow or a text
// key is not one of the nine (error says which).
bool FillSaveProperties(PropertyList& list, const SaveOptions& options, std::string* error = nullptr);

// The follow-up list PrepareSave grows with the runtime allocator.
struct SaveOperations {
  OperationList list{nullptr, 0, 0};
  SaveOperations() = default;
  ~SaveOperations();
  SaveOperations(const SaveOperations&) = delete;
  SaveOperations& operator=(const SaveOperations&) = delete;
  // Appends with MKreallocI, as the module would; false when memory ran out.
  bool Append(uint32_t code, uint64_t argument = 0);
};

// Calls the module's PrepareSave (TIFF table) for the one target: the target's
// properties hold the options; afterwards its record holds pixel kind, bit
// count, colours used and table, and ops the codes to carry out.
ResultCode PrepareSaveTarget(const FormatModule& module, ImageBuffer& target, SaveOperations& ops);

// Converts source (kind 1 to 6) into target, whose record PrepareSave has
// described: allocates the target's pixels for that kind and fills them,
// carrying out the listed codes; builds the palette for image types 9 and 5
// (without a grey palette). Unknown codes are skipped and named in notes.
// A target kind the host cannot fill gives err::kCannotSaveType. progress
// (when given) measures the colour mapping, a row a tick.
// Conversions to kinds 3 to 6 run row by row, without a whole-image
// intermediate; a bilevel source whose two colours are in a bilevel target's
// table keeps its bits (inverted where the table has them the other way).
ResultCode ConvertForSave(const ImageBuffer& source, ImageBuffer& target, const OperationList& ops,
                          std::vector<std::string>* notes = nullptr, DCallback* progress = nullptr);
// The same, but a source whose pixels already have the target's layout (or
// need only red and blue swapped, done in place) hands its pixel memory over
// to the target instead of being copied; it is then left without pixels.
// sourceRedFirst: the source's BGR or BGRA pixels are red first (as a reader
// left them, ReadLeeway); a save that swaps red and blue takes them as they
// are, any other conversion swaps them back first.
ResultCode ConvertForSaveTakingSource(ImageBuffer& source, ImageBuffer& target, const OperationList& ops,
                                      std::vector<std::string>* notes = nullptr, DCallback* progress = nullptr,
                                      bool sourceRedFirst = false);

// Whether ConvertForSaveTakingSource would take the source's pixels over
// without a pass over them (the target's kind already, red and blue as the
// page wants them), so that they may still be filling while the page is saved.
bool TakesSourceAsIs(const ImageBuffer& source, const ImageBuffer& target, const OperationList& ops,
                     bool sourceRedFirst);

// ---- building blocks, public for the tests ----

// A palette of at most maxColours entries for the BGRA pixels: exactly their
// own colours when there are that few, else a median cut over the colour
// histogram (each entry the pixel-weighted mean of its box).
std::vector<ColourEntry> BuildPalette(const std::vector<uint8_t>& bgra, uint32_t maxColours);

// Index of the entry nearest to (b, g, r): squared distance in RGB, or in
// luma only when byLuma.
uint32_t NearestEntry(const ColourEntry* table, uint32_t count, int b, int g, int r, bool byLuma);

// Maps BGRA pixels (width x height) to indices into the table, nearest
// colour, or with Floyd-Steinberg error diffusion (serpentine) when dither.
// Tables whose entries are all grey are matched on luma, so colour images
// reduce to a grey or bilevel table by brightness.
std::vector<uint8_t> MapToTable(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height,
                                const ColourEntry* table, uint32_t count, bool dither, DCallback* progress = nullptr);

// Any source kind as BGRA, 4 bytes per pixel, rows without padding.
std::vector<uint8_t> ToBgra(const ImageBuffer& source);

// Rec. 601 luma of 8-bit RGB, rounded.
inline uint8_t Luma(int r, int g, int b) { return uint8_t((299 * r + 587 * g + 114 * b + 500) / 1000); }

// ---- row suppliers ----

// What the supplier datum points at: the converted image and the next row.
struct RowCursor {
  const ImageBuffer* image = nullptr;
  uint32_t next = 0;
  // When given, rows still being filled: each is handed out once complete,
  // and a failure of the filling is the supplier's result.
  const RowGate* gate = nullptr;
};

// RowSupplier over a RowCursor (data is its address): copies the next row,
// (bitCount x width + 7) / 8 bytes in the image's own layout, into row.
// Past the last row: err::kNoMoreRows.
int32_t SupplyRow(uint8_t* row, uint64_t data);

}  // namespace host
