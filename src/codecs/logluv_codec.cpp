#include "codecs/logluv_codec.h"

#include <cstring>

#include "container/tiff_directory.h"

namespace {
constexpr uint16_t kLogL = 32844;
constexpr uint16_t kLogLuv = 32845;
constexpr uint16_t kSgiLog24 = 34677;
}  // namespace

LogLuvCodec::LogLuvCodec(TiffDirectory* dir)
    : Codec(dir), planeCount(1), logLuvMode(kRunLengthLogL), currentPlane(0), runState(kControl), remaining(0) {}

ResultCode LogLuvCodec::InitDecode() {
  TiffDirectory* d = directory;
  if (!d) return rc::kUnsupportedCompression;
  if (d->photometric == kLogL) {
    if (d->samplesPerPixel != 1) return rc::kUnsupportedCompression;
    logLuvMode = kRunLengthLogL;
    planeCount = 2;
    // The rows hold 16 bits per pixel whatever BitsPerSample said; the
    // decoding loop sizes its rows from bitsPerPixel.
    d->bitsPerSample = 16;
    d->bitsPerPixel = 16;
    bitsPerPixel = 16;
    return rc::kOk;
  }
  if (d->photometric == kLogLuv && d->samplesPerPixel == 3) {
    if (d->compression == kSgiLog24) {
      logLuvMode = kPacked24;
      planeCount = 3;
    } else {
      logLuvMode = kRunLengthLogLuv;
      planeCount = 4;
    }
    d->bitsPerSample = 8;
    d->bitsPerPixel = uint16_t(8 * planeCount);
    bitsPerPixel = d->bitsPerPixel;
    return rc::kOk;
  }
  return rc::kUnsupportedCompression;
}

ResultCode LogLuvCodec::BeginDecodeChunk() {
  currentPlane = 0;
  rowFill = 0;
  runState = kControl;
  remaining = 0;
  if (logLuvMode == kPacked24) {
    RowLengthToBytes();
  } else if (bitsPerPixel != 8 * planeCount) {
    // Given the row in other units: as many whole pixels as its bytes hold.
    rowLength = uint32_t((uint64_t(rowLength) * bitsPerPixel / 8) / planeCount);
    bitsPerPixel = uint16_t(8 * planeCount);
  }
  return rc::kOk;
}

ResultCode LogLuvCodec::DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) {
  if (logLuvMode == kPacked24) return Codec::DecodeRow(row, input, inputLength, consumed);
  uint32_t used = 0;
  const uint32_t step = planeCount;
  while (used < inputLength && rowFill < rowLength) {
    uint8_t* out = row + uint64_t(step) * rowFill + (step - 1 - currentPlane);
    switch (runState) {
      case kControl: {
        const uint32_t c = input[used++];
        if (c >= 128) {
          remaining = c - 126;
          runState = kRunValue;
        } else {
          remaining = c;
          runState = c ? kLiteral : kControl;
        }
        // Runs and literals never pass the end of the plane.
        if (remaining > rowLength - rowFill) remaining = rowLength - rowFill;
        break;
      }
      case kRunValue: {
        const uint8_t value = input[used++];
        for (uint32_t k = 0; k < remaining; ++k, out += step) *out = value;
        rowFill += remaining;
        remaining = 0;
        runState = kControl;
        break;
      }
      default: {
        uint32_t n = inputLength - used;
        if (n > remaining) n = remaining;
        for (uint32_t k = 0; k < n; ++k, out += step) *out = input[used + k];
        used += n;
        rowFill += n;
        remaining -= n;
        if (remaining == 0) runState = kControl;
        break;
      }
    }
    if (rowFill >= rowLength && currentPlane + 1 < planeCount) {
      ++currentPlane;
      rowFill = 0;
      // A run or literal cut at the end of a plane leaves no bytes behind: the
      // next byte is a control byte.
      runState = kControl;
      remaining = 0;
    }
  }
  *consumed = used;
  if (rowFill < rowLength) return 1;
  rowFill = 0;
  currentPlane = 0;
  runState = kControl;
  remaining = 0;
  return rc::kOk;
}
