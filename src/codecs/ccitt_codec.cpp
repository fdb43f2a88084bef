// Fax row codec: derives the engine's mode flags from the directory, hands
// rows and compressed pieces to the engine and maps its results.
//
// - Compressed bytes reach the engine first bit in the most significant
//   place: FillOrder 2 strips are reversed by the decoding loop's stage, and
//   saved pages are FillOrder 1.
// - The coded bits do not depend on Photometric: a 0 bit is what a white run
//   codes, so an all-white page is the same bytes under WhiteIsZero and
//   BlackIsZero, and the engine's pixels are never inverted here.
// - With EOL codes (compression 3) a row is complete at the EOL after it;
//   one whose last pixel ends a piece asks for the next piece. When the strip
//   has no more data, such a row is complete (many files end the last row
//   without an EOL).
// - Damage: where the engine resynchronised at an EOL, the row completes
//   (white from the damage on) and later rows decode. A row the strip ends in,
//   or damage with no EOL to resynchronise at, is white from there on and the
//   warning 0x42662715 ends the chunk. Rows after RTC or EOFB are white.
#include "codecs/ccitt_codec.h"

#include <cstring>

#include "container/tiff_directory.h"
#include "container/tiff_entry.h"

namespace {
constexpr uint16_t kT4Options = 292;
constexpr uint16_t kT6Options = 293;

// Clears pixels [from, width) of a 1-bit row.
void ClearFrom(uint8_t* row, uint32_t from, uint32_t width) {
  if (!row || from >= width) return;
  const uint32_t rowBytes = uint32_t((uint64_t(width) + 7) / 8);
  uint32_t byte = from / 8;
  if (from & 7) {
    row[byte] &= uint8_t(0xFF << (8 - (from & 7)));
    ++byte;
  }
  if (byte < rowBytes) std::memset(row + byte, 0, rowBytes - byte);
}
}  // namespace

CcittCodec::CcittCodec(TiffDirectory* dir) : Codec(dir), state(0) {}

void CcittCodec::ConfigureFlags() {
  uint32_t flags = (engine.modeFlags & 0xFFFF8008u) | 0x0008;
  const uint16_t compression = directory ? directory->compression : 0;
  switch (compression) {
    case 2:
      flags |= 0x0801 | 0x0200;
      break;
    case 32771:
      flags |= 0x0002 | 0x0801 | 0x0200;
      break;
    case 3:
      flags |= 0x0280;
      break;
    case 4:
      flags |= 0x0C00;
      break;
    default:
      break;
  }
  if (directory) {
    if (const TiffEntry* e = FindEntry(&directory->entries, kT4Options); e && compression != 4) {
      const uint32_t v = GetSingleValue(e);
      if (v & 1) flags |= 0x0400;
      if ((v & 4) && (flags & 0x0080)) flags |= 0x0001;
      if (v & 2) flags |= 0x1000;
    }
    if (const TiffEntry* e = FindEntry(&directory->entries, kT6Options); e && (GetSingleValue(e) & 2))
      flags |= 0x1000;
  }
  engine.modeFlags = flags;
}

ResultCode CcittCodec::InitDecode() {
  ConfigureFlags();
  if (directory && directory->photometric == 0) engine.modeFlags |= DSCCITTCodec::kWhiteIsZero;
  return rc::kOk;
}

ResultCode CcittCodec::BeginDecodeChunk() {
  if (bitsPerPixel != 1) return rc::kUnsupportedCompression;
  // Decoding ignores the row count: a strip goes on until its data ends.
  if (engine.SetSize(rowLength, 1) != 0 || engine.PreDecode() != 0) return rc::kDecompressInitError;
  state = 3;
  rowFill = 0;
  return rc::kOk;
}

ResultCode CcittCodec::DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) {
  *consumed = 0;
  const bool handedInput = (state & 1) != 0;
  if (state & 1) {
    engine.input = input;
    engine.inputLength = inputLength;
    engine.inputBits = 0;
    engine.inputBytes = 0;
  }
  if (state & 2) {
    engine.output = row + rowFill / 8;
    engine.outputBits = 0;
    engine.outputBytes = 0;
    engine.outputLength = uint32_t((uint64_t(rowLength) - rowFill + 7) / 8);
  }
  const int r = engine.Decode();
  rowFill += engine.pixelsProduced;
  switch (r) {
    case DSCCITTCodec::kNeedsInput:
      if (handedInput && inputLength == 0) {
        // The strip has no more data.
        if (engine.DataEnded() == DSCCITTCodec::kRowComplete) {
          rowFill = 0;
          state = 2;
          return rc::kOk;
        }
        ClearFrom(row, rowFill, rowLength);
        rowFill = 0;
        state = 3;
        return rc::kWarnDataEndedEarly;
      }
      *consumed = inputLength;
      if (rowFill < rowLength || !(engine.modeFlags & DSCCITTCodec::kEndsAtLastPixel)) {
        state = 1;
        return 1;
      }
      rowFill = 0;
      state = 2;
      return rc::kOk;
    case DSCCITTCodec::kEndOfData:
      // RTC or EOFB: what the row lacks is white, as are the rows after it.
      ClearFrom(row, rowFill, rowLength);
      state = 0;
      rowFill = 0;
      return 3;
    case DSCCITTCodec::kRowComplete:
      state = 2;
      rowFill = 0;
      return rc::kOk;
    default:
      // Damaged, with no EOL to go on from: the rest of the row is white.
      ClearFrom(row, rowFill, rowLength);
      state = 0;
      rowFill = 0;
      return rc::kWarnDataEndedEarly;
  }
}

bool CcittCodec::DecodeChunkWhole(uint8_t* destination, uint64_t bytes, const uint8_t* input, uint32_t length) {
  const uint64_t rowBytes = (uint64_t(rowLength) + 7) / 8;
  if (!destination || rowBytes == 0 || bytes % rowBytes != 0 || bytes > 0xFFFFFFFFull || state != 3 || rowFill)
    return false;
  const uint64_t rows = bytes / rowBytes;
  engine.input = input;
  engine.inputLength = length;
  engine.inputBits = engine.inputBytes = 0;
  engine.output = destination;
  engine.outputLength = uint32_t(bytes);
  engine.outputBits = engine.outputBytes = 0;
  bool ok = true;
  for (uint64_t y = 0; y < rows && ok; ++y) {
    const int r = engine.Decode();
    if (r == DSCCITTCodec::kRowComplete) continue;
    // The last row of a strip that ends without the EOL after it.
    ok = r == DSCCITTCodec::kNeedsInput && y + 1 == rows && engine.DataEnded() == DSCCITTCodec::kRowComplete;
  }
  if (ok) {
    state = 3;
    return true;
  }
  // Decoded again row by row, from the start.
  engine.PreDecode();
  state = 3;
  rowFill = 0;
  return false;
}

ResultCode CcittCodec::InitEncode() {
  ConfigureFlags();
  engine.modeFlags |= DSCCITTCodec::kEncoding;
  if (directory && directory->photometric == 0) engine.modeFlags |= DSCCITTCodec::kWhiteIsZero;
  return rc::kOk;
}

ResultCode CcittCodec::BeginEncodeChunk() {
  if (bitsPerPixel != 1) return rc::kUnsupportedCompression;
  if (engine.SetSize(rowLength, directory ? directory->imageLength : 0) != 0 || engine.PreEncode() != 0)
    return rc::kCompressInitError;
  state = 3;
  rowFill = 0;
  return rc::kOk;
}

ResultCode CcittCodec::EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced) {
  *produced = 0;
  if (state & 1) {
    engine.input = row;
    engine.inputBits = engine.inputBytes = 0;
    engine.inputLength = rowLength;
  }
  if (state & 2) {
    engine.output = output;
    engine.outputLength = outputSize;
    engine.outputBits = engine.outputBytes = 0;
  }
  switch (engine.Encode()) {
    case DSCCITTCodec::kOutputFull:
      *produced = outputSize;
      state = 2;
      return 2;
    case DSCCITTCodec::kInputConsumed:
      state = 1;
      rowFill = 0;
      return rc::kOk;
    case DSCCITTCodec::kFinished:
      state = 1;
      rowFill = 0;
      return 3;
    default:
      rowFill = 0;
      return rc::kCompressError;
  }
}

ResultCode CcittCodec::FlushEncode() {
  return ResultCode((uint64_t(engine.outputBits) + 8ull * engine.outputBytes + 7) / 8);
}
