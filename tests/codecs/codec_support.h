// Test helpers for the row codecs: images, libtiff as writer and reader of
// strips, and drivers that call a codec the way the decoding loop and the
// page writer do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container/tiff_directory.h"
#include "reading/codec.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

struct Image {
  std::string name;
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 8;
  Bytes pixels;  // rows one after another, rowBytes() each
  uint32_t RowBytes() const { return uint32_t((uint64_t(width) * samples * bits + 7) / 8); }
};

enum class Kind { kNoise, kFlat, kPhoto, kGradient, kText };
Image MakeImage(const std::string& name, Kind kind, uint32_t width, uint32_t height, uint16_t samples = 1,
                uint16_t bits = 8, uint32_t seed = 1);

struct Strip {
  Bytes raw;      // as stored (TIFFReadRawStrip)
  Bytes decoded;  // as libtiff decodes it (TIFFReadEncodedStrip)
  uint32_t rows = 0;
};

// Writes the image with libtiff's own encoder, one TIFFWriteEncodedStrip per
// strip, and reads every strip back raw and decoded.
// t4Options: the Group3Options (T4Options) field for compression 3.
std::vector<Strip> LibtiffStrips(const Image& img, uint16_t compression, uint32_t rowsPerStrip,
                                 uint32_t t4Options = 0);

// Reads every strip of a file raw and decoded; rowsPerStrip and the row size
// in bytes are returned through the pointers. Empty when libtiff cannot open it.
std::vector<Strip> FileStrips(const std::string& path, uint32_t* rowBytes, uint32_t* width, uint16_t* bitsPerPixel);

// Stores raw as the single strip of a TIFF with the given compression and
// returns what libtiff decodes from it; *ok is false when libtiff reports an
// error.
Bytes LibtiffDecodeRaw(const Image& shape, uint16_t compression, const Bytes& raw, bool* ok, uint32_t t4Options = 0);

// A directory for the codecs, freed with the holder.
struct DirectoryHolder {
  DirectoryHolder();
  ~DirectoryHolder();
  TiffDirectory* dir;
};

struct CodecDeleter {
  void operator()(Codec* c) const { c->Destroy(); }
};
using CodecPtr = std::unique_ptr<Codec, CodecDeleter>;

struct DecodeResult {
  Bytes rows;                      // every row the loop decoded
  std::vector<ResultCode> status;  // per row
  ResultCode last = 0;             // status of the chunk
};

// Decodes rows of a chunk as the contiguous loop does: the whole first piece
// as input, the next piece only after result 1, the input advanced by the
// consumed count; a warning or failure ends the chunk, a missing piece gives
// 0x42662715 unless the codec, told with an empty piece that the chunk has no
// more data, finishes the row. rowFillByte marks rows before decoding.
DecodeResult DecodeLikeLoop(Codec& codec, uint32_t widthPixels, uint16_t bitsPerPixel, uint32_t rows,
                            const std::vector<Bytes>& pieces, uint8_t rowFillByte = 0xA5);

std::vector<Bytes> SplitPieces(const Bytes& data, size_t pieceSize);

struct EncodeResult {
  Bytes strip;
  ResultCode status = 0;
  int fullResults = 0;       // EncodeRow calls that returned 2
  int fullInsideRow = 0;     // ... of them with the row only partly consumed
  uint32_t flushBytes = 0;   // FlushEncode's count
  bool producedWasSize = true;  // every result 2 had produced == buffer size
};

// Encodes rows as the page writer does: EncodeRow repeated while it returns 2,
// every produced count written, then FlushEncode and FinishEncode.
EncodeResult EncodeLikeWriter(Codec& codec, const Image& img, uint32_t outputSize);

}  // namespace codectest
