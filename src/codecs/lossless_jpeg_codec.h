// Row codec for the raw data of DNG pages with compression 7: lossless JPEG
// (ITU-T T.81 process 14, Huffman coded, one interleaved scan).
//
// Quirks of the files in the wild it takes:
// - The frame's geometry need not be the tile's: the common layout codes a
//   tile of width W as W/2 columns of two components, one camera codes a tile
//   as one component of twice the width and half the height. Only the number
//   of samples must agree; frame rows are laid one after another into the
//   chunk's rows.
// - Frames are marked SOF3, but also SOF0 or SOF1 (with quantisation and AC
//   tables that a lossless scan does not use); predictor 0 in the scan header
//   is read as predictor 1.
// - At the start of the scan and of every restart interval the first sample
//   is predicted by 2^(P - Pt - 1) and the rest of that first line by its left
//   neighbour (T.81 H.1.2.1); restart markers are found even when a writer
//   left bytes before them.
// - One camera stores 12-bit DCT-coded frames (SOF1, one component of twice
//   the tile width, quantisation and AC tables, spectral selection 0 to 63)
//   under compression 7; they are decoded block by block as the raw
//   converters read them. Other DCT frames are refused with 0x82660006.
// Samples come out as 16-bit values in the file's byte order, so the DNG row
// functions read them as they read uncompressed 16-bit samples; InitDecode
// sets the directory's bit counts to 16 accordingly.
// Damaged streams (bad markers, over-full Huffman tables, codes no table
// holds, a frame whose samples disagree with the chunk, data ending early) end
// the chunk with the data-ended-early warning; rows not decoded stay zero.
#pragma once

#include "reading/codec.h"

class LosslessJpegCodec : public Codec {
 public:
  explicit LosslessJpegCodec(TiffDirectory* dir) : Codec(dir) {}
  ~LosslessJpegCodec() override;

  ResultCode InitDecode() override;
  ResultCode BeginDecodeChunk() override;
  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override;

  struct Huffman {
    uint8_t fastLength[512];  // 0: no code of up to 9 bits starts so
    uint8_t fastValue[512];
    int32_t maxCode[18];      // largest code of each length, -1 when none
    int32_t valueOffset[18];
    uint8_t values[256];
    bool defined;
  };

 private:
  bool Collect(const uint8_t* input, uint32_t length);
  bool ParseHeaders();
  bool DecodeFrameRow();
  void ReleaseBuffers();

  uint8_t* data_ = nullptr;  // the chunk's compressed bytes
  uint64_t size_ = 0, capacity_ = 0, expected_ = 0;
  bool collecting_ = true, failed_ = false, bigEndian_ = false, dct_ = false;
  // Frame.
  uint32_t precision_ = 0, width_ = 0, height_ = 0, components_ = 0, predictor_ = 1, pointTransform_ = 0;
  uint32_t restartInterval_ = 0;
  uint8_t tableOf_[4] = {};
  Huffman tables_[4] = {};
  // DCT-coded frames (one camera's).
  Huffman acTables_[4] = {};
  uint16_t quant_[4][64] = {};
  bool quantDefined_[4] = {};
  uint32_t quantOf_ = 0, acTableOf_ = 0;
  bool blocks_ = false, sequentialMarker_ = false;
  int64_t dcPrediction_ = 16384;
  // Entropy-coded data and the bit reader.
  uint64_t pos_ = 0;
  uint64_t acc_ = 0;
  int32_t bits_ = 0;
  int32_t padding_ = 0;  // zero bits fed after a marker or the end
  bool exhausted_ = false;
  // Rows.
  uint16_t* previous_ = nullptr;
  uint16_t* current_ = nullptr;
  uint32_t frameRow_ = 0, intervalRow_ = 0, rowUsed_ = 0;
  uint64_t mcu_ = 0;

  void Fill();
  int32_t Bits(uint32_t n);
  int32_t DecodeSymbol(const Huffman& h);
  bool Restart();
  bool NextBlockRow();
  bool DecodeBlockRow();
};
