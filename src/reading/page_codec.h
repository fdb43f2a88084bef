// Whole-page codecs: the loop hands the object the whole page, and the
// object drives an engine that pulls compressed bytes and pushes decoded rows
// (or pulls rows and pushes compressed bytes) through four services of this
// base class. The services never fail directly: they record the latest
// failure in `status`, which the subclass returns when its engine stops.
#pragma once

#include <cstdint>

#include "container/growable_array.h"
#include "platform/host_abi.h"

struct TiffDirectory;

struct InputPiece {
  uint32_t position;  // in the stream
  uint32_t remaining;
  const uint8_t* memory;  // null: the bytes are read from the stream
};

class PageCodec {
 public:
  explicit PageCodec(TiffDirectory* dir);
  virtual ~PageCodec();

  virtual void Destroy();
  virtual ResultCode InitDecode();
  virtual ResultCode DecodeImage();
  virtual ResultCode FinishDecode();
  virtual void Abort();
  virtual ResultCode InitEncode();
  virtual ResultCode EncodeImage();
  virtual ResultCode FinishEncode();

  // Services for the subclass's engine.
  uint32_t ReadInput(uint8_t* destination, uint32_t capacity);
  void WriteOutput(const uint8_t* bytes, uint32_t length);
  void PutRows(const uint8_t* bytes, uint32_t length);
  void GetRows(uint8_t* destination, uint32_t length);

  TiffDirectory* directory;
  HostStream* stream;
  uint32_t bitsPerPixel;
  PixelAccess* hostImage;
  ResultCode status;
  GrowableArray<InputPiece> pieces;
  uint32_t pieceIndex;
  uint32_t x0, y0, x1, yLimit;
  uint32_t rowFill;
  uint32_t rowsDone;
  // Bytes of one host pixel (the page's pixel kind), which PutRows places:
  // decoded rows are host rows, whatever the file's bits per pixel say.
  uint32_t hostPixelBytes;

 protected:
  uint32_t RowBytes() const {
    return static_cast<uint32_t>((uint64_t(x1 > x0 ? x1 - x0 : 0) * bitsPerPixel + 7) / 8);
  }
  uint8_t* rowBuffer;
};
