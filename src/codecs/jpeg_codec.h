// Page codec for TIFF compressions 6 (old-style JPEG, read) and 7 (JPEG with
// JPEGTables, read and written) around the codec library's JPEG_Core engine.
//
// What the engine sees, in order, is the codec's list of input pieces:
// - compression 7: the JPEGTables stream without its EOI, then every strip or
//   tile as a stream of its own (the first loses its SOI when tables precede
//   it; a first chunk without JPEGTables is checked for SOI at offset 0 and 2);
// - compression 6: the stream at JPEGInterchangeFormat (with the strips as one
//   span after it in the tag-32934 variant), or a stream assembled from the
//   JPEGQTables, JPEGDCTables and JPEGACTables entries, a frame and a scan
//   header, and the strips.
// Every piece is clamped to the stream. One, three and four components are
// read (grey; YCbCr or RGB to the host's blue-first order; other sample sets
// unconverted, then through the row converter an uncompressed page with the
// same samples selects). Saving writes 8-bit grey or 24-bit colour as one
// strip after its table stream.
#pragma once

#include "platform/codec_library.h"
#include "reading/page_codec.h"

class JpegCodec : public PageCodec, public JPEG_Core {
 public:
  explicit JpegCodec(TiffDirectory* dir);
  ~JpegCodec() override;

  void Destroy() override;
  ResultCode InitDecode() override;
  ResultCode DecodeImage() override;
  ResultCode FinishDecode() override;
  void Abort() override;
  ResultCode InitEncode() override;
  ResultCode EncodeImage() override;
  ResultCode FinishEncode() override;

  // The engine's hooks, served by the PageCodec services.
  void WriteOutput(const uint8_t* bytes, uint32_t length) override;
  void GetRows(uint8_t* destination, uint32_t length) override;
  uint32_t ReadInput(uint8_t* destination, uint32_t capacity) override;
  void PutRows(const uint8_t* bytes, uint32_t length) override;
  // Rows that need no conversion are decoded into the host image itself.
  uint8_t* RowTarget(uint32_t count, int32_t* stride) override;
  void RowsPlaced(uint32_t count) override;

  // The fixed bytes of an old-style page's reconstructed stream.
  uint8_t* header;

 private:
  ResultCode PrepareOutput();
  ResultCode DecodeNewStyle(int rgb);
  ResultCode DecodeOldStyle(int rgb);
  ResultCode BuildHeader();
  // The tag-32934 variant's strips as one scan with restart markers between
  // them; false when the layout does not allow it.
  bool AddStripsWithRestarts(uint64_t headerEnd);
  // Adds a piece of the stream, clamped to the stream's size; false when
  // nothing of it lies in the stream or the list cannot grow.
  bool AddStreamPiece(uint64_t position, uint64_t length);
  bool AddMemoryPiece(const uint8_t* bytes, uint32_t length);
  // After an engine call: pieces that ran out are not a failure of their own.
  bool TakeRanOut();

  uint64_t streamSize;
  int ranOut;
  // Rows that pass through the row converter before they reach the host.
  uint8_t* convertedRow;
  uint32_t rawComponents;
  PixelLock targetLock;
  int targetLocked;
};
