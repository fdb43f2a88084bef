/*
 * Moves bytes between a whole-page engine and the stream, the host image or the document's row
 * supplier. When decoding, ReadInput hands out the listed pieces in order and PutRows places the
 * result in host rows; when encoding, GetRows delivers source rows and WriteOutput writes the
 * compressed bytes. Engine calls need not end at row borders, because rowFill and rowsDone carry
 * the position from one call to the next. A successful call does not clear status.
 */
#include "reading/page_codec.h"

#include <cstring>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"
#include "reading/codec.h"

// With x1 and hostPixelBytes at 0 a row has no bytes, so GetRows and PutRows refuse to work until
// the region and pixel size are set.
PageCodec::PageCodec(TiffDirectory* dir)
    : directory(dir),
      stream(nullptr),
      bitsPerPixel(1),
      hostImage(nullptr),
      status(rc::kOk),
      pieceIndex(0),
      x0(0),
      y0(0),
      x1(0),
      yLimit(0),
      rowFill(0),
      rowsDone(0),
      hostPixelBytes(0),
      rowBuffer(nullptr) {}

// rowBuffer and pieces belong to this object; directory, stream and hostImage are borrowed and not
// released here.
PageCodec::~PageCodec() {
  MKfree(rowBuffer);
  pieces.Clear();
}

void PageCodec::Destroy() { DeleteCodecObject(this); }
ResultCode PageCodec::InitDecode() { return rc::kOk; }
// A subclass overrides the direction it supports; the other keeps reporting kNotSetUp, while the
// start and finish steps succeed by default.
ResultCode PageCodec::DecodeImage() { return rc::kNotSetUp; }
ResultCode PageCodec::FinishDecode() { return rc::kOk; }
void PageCodec::Abort() {}
ResultCode PageCodec::InitEncode() { return rc::kOk; }
ResultCode PageCodec::EncodeImage() { return rc::kNotSetUp; }
ResultCode PageCodec::FinishEncode() { return rc::kOk; }

// Serves at most one piece per call. A result of 0 with status unchanged means that the current
// piece ended, not all input; a call after the last piece records kInvalidArgument.
uint32_t PageCodec::ReadInput(uint8_t* destination, uint32_t capacity) {
  if (!destination || capacity == 0 || pieceIndex >= pieces.count) {
    status = rc::kInvalidArgument;
    return 0;
  }
  InputPiece& piece = pieces[pieceIndex];
  uint32_t n = capacity < piece.remaining ? capacity : piece.remaining;
  if (piece.memory) {
    std::memcpy(destination, piece.memory, n);
    piece.memory += n;
  } else if (n) {
    if (!stream) {
      status = rc::kInvalidArgument;
      return 0;
    }
    int64_t r = stream->ReadAt(destination, n, 0, piece.position);
    if (StreamFailed(r)) {
      if (StreamCode(r) != rc::kStreamShortRead) {
        status = StreamCode(r);
        return 0;
      }
      // The stream holds fewer bytes: take what it has.
      uint32_t available = static_cast<uint32_t>(r);
      if (available > n) available = n;
      if (available == 0) {
        // Nothing of this piece is in the stream: it is used up.
        piece.remaining = 0;
        ++pieceIndex;
        return 0;
      }
      // The retry asks only for what was reported: with 4096 wanted and 1000 available it reads
      // 1000, and the other 3096 stay in the piece for a later call to find missing.
      r = stream->ReadAt(destination, available, 0, piece.position);
      if (StreamFailed(r)) {
        status = StreamCode(r);
        return 0;
      }
      n = static_cast<uint32_t>(r);
      if (n > available) n = available;
    } else if (uint64_t(r) < n) {
      n = static_cast<uint32_t>(r);
    }
    if (n == 0) {
      // A read that yields nothing ends the piece: an engine that asked again
      // would otherwise ask forever.
      piece.remaining = 0;
      ++pieceIndex;
      return 0;
    }
    piece.position += n;
  }
  piece.remaining -= n;
  if (piece.remaining == 0) ++pieceIndex;
  return n;
}

void PageCodec::WriteOutput(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) {
    status = rc::kInvalidArgument;
    return;
  }
  if (!stream) {
    status = rc::kInvalidArgument;
    return;
  }
  int64_t r = stream->Write(bytes, length);
  if (StreamFailed(r)) status = StreamCode(r);
}

void PageCodec::PutRows(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) {
    status = rc::kInvalidArgument;
    return;
  }
  // The row size comes from the host's pixel kind: the file's bits per pixel
  // may be 0 or describe samples wider than the host's.
  const uint64_t hostRow = uint64_t(x1 > x0 ? x1 - x0 : 0) * hostPixelBytes;
  const uint32_t rowBytes = hostRow > 0xFFFFFFFFull ? 0 : uint32_t(hostRow);
  if (!hostImage || rowBytes == 0) {
    status = rc::kInvalidArgument;
    return;
  }
  const uint64_t firstRow = uint64_t(y0) + rowsDone;
  if (firstRow >= yLimit) return;  // everything lies past the region: dropped
  // Counts the rows touched, including one already begun: with rowBytes 100, rowFill 30 and length
  // 250, (30 + 250 + 99) / 100 gives 3. The loop copies 70, 100 and 80 bytes, so rowsDone rises by
  // 2 and rowFill ends at 80.
  uint64_t rows = (uint64_t(rowFill) + length + rowBytes - 1) / rowBytes;
  if (firstRow + rows > yLimit) rows = yLimit - firstRow;
  PixelRect rect{x0, uint32_t(firstRow), x1, uint32_t(firstRow + rows)};
  PixelLock lock{};
  ResultCode r = hostImage->Lock(&rect, 2, &lock);
  if (rc::IsFailure(r)) {
    status = r;
    return;
  }
  uint8_t* row = lock.firstRow;
  const int32_t stride = lock.rowStride;
  uint64_t row_index = 0;
  while (length && row_index < rows) {
    uint32_t n = rowBytes - rowFill;
    if (n > length) n = length;
    std::memcpy(row + rowFill, bytes, n);
    bytes += n;
    length -= n;
    rowFill += n;
    if (rowFill == rowBytes) {
      rowFill = 0;
      ++rowsDone;
      ++row_index;
      row += stride;
    }
  }
  r = hostImage->Unlock(&lock);
  if (rc::IsFailure(r)) status = r;
}

void PageCodec::GetRows(uint8_t* destination, uint32_t length) {
  if (!destination || length == 0) {
    status = rc::kInvalidArgument;
    return;
  }
  const uint32_t rowBytes = RowBytes();
  if (rowBytes == 0) {
    status = rc::kInvalidArgument;
    return;
  }
  // Allocated once at the first row size, so the region's width and bitsPerPixel must not grow
  // afterwards.
  if (!rowBuffer) {
    rowBuffer = static_cast<uint8_t*>(MKallocI(rowBytes, 255));
    if (!rowBuffer) {
      status = rc::kOutOfMemory;
      return;
    }
  }
  TiffDocument* doc = directory ? directory->document : nullptr;
  auto supply = [&](uint8_t* row) -> bool {
    if (!doc || !doc->rowSupplier) {
      status = rc::kInvalidArgument;
      return false;
    }
    int32_t r = doc->rowSupplier(row, doc->supplierData);
    if (r < 0) {
      status = static_cast<ResultCode>(r);
      return false;
    }
    return true;
  };
  // Here rowFill counts the bytes of rowBuffer already handed out. With 100-byte rows, a request
  // for 250 takes two rows directly and 50 bytes of a third; the next request starts with the
  // other 50.
  if (rowFill > 0) {
    uint32_t n = rowBytes - rowFill;
    if (n > length) n = length;
    std::memcpy(destination, rowBuffer + rowFill, n);
    destination += n;
    length -= n;
    if (rowFill + n == rowBytes) {
      ++rowsDone;
      rowFill = 0;
    } else {
      rowFill += n;
      return;
    }
  }
  while (length >= rowBytes) {
    // Whole rows go from the supplier straight to the destination.
    if (!supply(destination)) return;
    destination += rowBytes;
    length -= rowBytes;
    ++rowsDone;
  }
  if (length) {
    if (!supply(rowBuffer)) return;
    std::memcpy(destination, rowBuffer, length);
    rowFill = length;
  }
}
