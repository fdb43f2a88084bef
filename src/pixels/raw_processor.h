// DNG raw data: LinearRaw pages (every pixel holds all of the camera's
// samples) and CFA pages (one sample per pixel behind a 2 x 2 colour filter
// array), turned into 8-bit blue, green, red rows.
//
// Each stored sample goes through the same steps: unpacking (8 to 16 bits,
// packed as TIFF packs every depth, in the file's byte order), the
// LinearizationTable (values past its end take its last entry), the black
// level (one value per sample, or a BlackLevelRepeatDim pattern whose phase is
// counted from the ActiveArea origin in image rows and columns), the white
// level, and a clamp to 0..1. LinearRaw pixels then go through the colour
// matrix; CFA samples are first kept in a band of full-width rows that the
// demosaic reads (see cfa_band.h), then go through the same matrix.
//
// The colour matrix is 255 x sRGB-from-XYZ x the inverse of ColorMatrix1 (or
// ColorMatrix2; from the page, else from the directory that owns its
// sub-directory branch). Camera channels that no matrix can map (no or a
// singular ColorMatrix, or a sample count without a pseudo-inverse) are taken
// as linear sRGB red, green, blue; one sample is grey.
//
// Pixels outside the ActiveArea (the masked border) are delivered black; the
// page keeps its full size.
#pragma once

#include <cstdint>

#include "pixels/matrix.h"
#include "platform/host_abi.h"

struct RowConverter;
struct TiffDirectory;
struct CfaBand;

struct SampleLevels {
  int32_t* blackTable;  // rows x cols of the black-level pattern (larger than 1 x 1 only)
  int32_t black;
  int32_t range;
  int32_t white;
};

struct RawProcessor {
  uint32_t blackRepeatRows, blackRepeatCols;
  SampleLevels* levels;
  uint32_t rowCounter;  // rows converted in the current strip or tile
  Matrix colourMatrix;  // camera channels (0..1) to 8-bit linear sRGB
  uint16_t cfaRepeatRows, cfaRepeatCols;

  uint32_t samples;    // stored samples per pixel (1 for CFA)
  uint32_t channels;   // colour channels the matrix takes (3 for CFA)
  uint32_t bits;       // bits per stored sample, 8 to 16
  bool bigEndian;      // 16-bit samples in "MM" order
  uint32_t storedRowBytes;
  int32_t* blackBlock;            // all samples' black tables
  uint16_t* linearisation;        // LinearizationTable, or null
  uint32_t linearisationCount;
  uint32_t activeTop, activeLeft, activeBottom, activeRight;
  uint8_t cfaColour[4];           // channel at (row & 1) x 2 + (column & 1) from the active origin
  uint16_t* unpacked;             // one row of samples (uint16, machine order)
  uint32_t unpackedCapacity;      // samples
  double* values;                 // one pixel's normalised channels
  uint32_t imageWidth, imageLength;
  CfaBand* band;                  // CFA pages only
};

// Builds the processor for the directory and stores the row function; the
// converter's chunk fields say which strip or tile follows. 0x82660013 for
// layouts it does not take, 0x826603e8 out of memory.
ResultCode SetUpRaw(RowConverter* converter, TiffDirectory* directory);
// Rows the decoding loop hands over in one call.
uint32_t RawRowsPerCall(const RawProcessor* processor);
// Delivers what the CFA band still holds (rows whose data never arrived come
// out from what did) and frees the band.
ResultCode FinishRaw(RowConverter* converter);
void DestroyRawProcessor(RawProcessor* processor);

// Row functions (RowFunction form).
ResultCode LinearRawToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
ResultCode LinearRawPatternToBgr(uint8_t* destination, const uint8_t* source, uint32_t count,
                                 RowConverter* converter);
ResultCode CfaRow(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);

// Unpacks count samples of `bits` bits (8 to 16; 16-bit ones in big-endian
// order when bigEndian, the others packed from the most significant bit of
// each byte) to 16-bit values.
void UnpackSamples(const uint8_t* source, uint32_t count, uint32_t bits, bool bigEndian, uint16_t* out);
