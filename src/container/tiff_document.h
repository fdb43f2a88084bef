// The module's instance for one host stream: the file header, the directory
// tree read from the file, and the stream and progress object of the current
// call (borrowed from the host for the duration of a call).
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

class DCallback;
struct TiffDirectory;

constexpr uint16_t kByteOrderLittle = 0x4949;  // "II"
constexpr uint16_t kByteOrderBig = 0x4D4D;     // "MM"
constexpr uint16_t kTiffMagic = 42;
// Position argument of the write primitives meaning "here, without seeking".
constexpr uint32_t kCurrentPosition = 0xFFFFFFFF;

struct TiffHeader {
  uint16_t byteOrder;
  uint16_t magic;
  uint32_t firstIfdOffset;
};
static_assert(sizeof(TiffHeader) == 8);

inline bool IsValidHeader(const TiffHeader& h) {
  return (h.byteOrder == kByteOrderLittle || h.byteOrder == kByteOrderBig) && h.magic == kTiffMagic;
}

struct TiffDocument {
  RowSupplier rowSupplier;
  uint64_t supplierData;
  HostStream* stream;
  int32_t mode;
  DCallback* progress;
  TiffHeader header;
  TiffDirectory* root;

  // Pages in page order, built on first use and dropped whenever the tree
  // changes, so that finding page i does not walk i directories.
  TiffDirectory** pageIndex;
  uint32_t pageIndexCount;
  bool pageIndexValid;
  // Limits of one tree reading, from the stream's size: no file can make the
  // module read more directories, or hold more entry bytes, than its size backs.
  uint64_t directoryBudget;
  uint64_t entryByteBudget;
  // SubIFDs array values to read: each backed by 4 bytes of the file, so
  // arrays shared by many directories cannot make reading quadratic.
  uint64_t subIfdValueBudget;
  bool budgetsSet;

  bool IsBigEndian() const { return header.byteOrder == kByteOrderBig; }
  // Stream size as a 32-bit value (larger streams count as 0xFFFFFFFF), or the
  // stream's failure as a negative result.
  int64_t StreamSize32();
  // What a failed seek to target means: past the end of the stream, values
  // or directories cut off by the end (kPositionOutOfFile, damage a reader
  // may go around); inside it, the stream's own failure.
  ResultCode SeekFailure(int64_t seekResult, uint64_t target);
  // Sets the limits of tree reading from the stream's size, once; the
  // stream's failure when it cannot tell its size (limits from a size never
  // seen would cut the tree short).
  ResultCode EnsureReadBudgets();

  // Header and byte-ordered writing; each returns 0 or the stream's failure.
  ResultCode ReadHeader();
  ResultCode WriteHeader();
  ResultCode WriteU32(uint32_t value, uint32_t position);
  ResultCode WriteU16(uint16_t value, uint32_t position);
  ResultCode WriteU16Array(const uint16_t* values, uint32_t count, uint32_t position);
  ResultCode WriteBytes(const void* bytes, uint32_t count, uint32_t position);

  // Progress helpers: calls on an absent progress object do nothing, and Tick
  // then reports that work continues.
  void ProgressStart(uint32_t total, uint32_t step);
  bool ProgressTick(uint32_t units);
  void ProgressFinish();

  // Page tree (pre-order over the directory tree).
  ResultCode LoadPageTree(uint32_t* count);
  uint32_t PageCount();
  TiffDirectory* PageAt(uint32_t index);
  void InvalidatePageIndex();
};

// Allocates and initialises a document (null when memory ran out).
TiffDocument* CreateDocument(int32_t mode);
// Frees the whole directory tree, then the document.
void DestroyDocument(TiffDocument* doc);

// Identification of a bare stream: 1 certain, 2 probable, 3 weak, 4 not TIFF.
// With dngFlag given, it becomes 1 when the first IFD has a DNGVersion entry.
uint32_t Identify(HostStream* stream, int32_t* dngFlag);

// Byte swapping.
inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }
