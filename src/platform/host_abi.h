// Records and objects shared between the host imaging library and the module.
// Layouts are fixed by the host: every offset below is checked at compile time.
// Host objects with virtual operations have their slots in the host's order,
// unused ones included, and no virtual destructor (it would take two slots).
#pragma once

#include <cstddef>
#include <cstdint>

using ResultCode = uint32_t;

// Result codes of the module (facility 102).
namespace rc {
constexpr ResultCode kOk = 0;
constexpr ResultCode kInvalidArgument = 0x82660001;
constexpr ResultCode kNotTiffHeader = 0x82660002;
constexpr ResultCode kPageOutOfRange = 0x82660004;
constexpr ResultCode kUnsupportedCompression = 0x82660006;
constexpr ResultCode kBadFormatIndex = 0x82660008;
constexpr ResultCode kNotFound = 0x8266000e;
constexpr ResultCode kUnsupportedLayout = 0x82660013;
constexpr ResultCode kCancelled = 0x826601f4;
constexpr ResultCode kRecordTooSmall = 0x826602bc;
constexpr ResultCode kOutOfMemory = 0x826603e8;
constexpr ResultCode kNotSetUp = 0x826604b0;
constexpr ResultCode kPositionOutOfFile = 0x82662710;
constexpr ResultCode kDirectoryCorrupted = 0x82662711;
constexpr ResultCode kNeedMoreBuffer = 0x82662712;
constexpr ResultCode kPaletteCorrupted = 0x82662713;
constexpr ResultCode kImageNotFound = 0x82662714;
constexpr ResultCode kStreamCorrupted = 0x82662715;
constexpr ResultCode kSubDirectoryCorrupted = 0x82662716;
constexpr ResultCode kDecompressInitError = 0x82662717;
constexpr ResultCode kDecompressError = 0x82662718;
constexpr ResultCode kCompressInitError = 0x82662719;
constexpr ResultCode kCompressError = 0x8266271a;
constexpr ResultCode kIncorrectCodingScheme = 0x8266271b;
// Warnings: the operation completed, with a problem worth reporting.
constexpr ResultCode kWarnNextBeyondEnd = 0x42662710;
constexpr ResultCode kWarnDirectoryCorrupted = 0x42662711;
constexpr ResultCode kWarnPaletteCorrupted = 0x42662713;
constexpr ResultCode kWarnNoImageData = 0x42662714;
constexpr ResultCode kWarnDataEndedEarly = 0x42662715;
constexpr ResultCode kWarnSubDirectoryCorrupted = 0x42662716;
// Stream failure meaning "fewer bytes were available"; the low 32 bits of the
// stream's result then say how many.
constexpr ResultCode kStreamShortRead = 0x820203EA;

inline bool IsFailure(ResultCode r) { return static_cast<int32_t>(r) < 0; }
inline bool IsWarning(ResultCode r) { return (r >> 30) == 1; }
}  // namespace rc

// Four-character keys: the first character in the most significant byte.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// ---------------------------------------------------------------------------
// Streams. Every call returns a signed 64-bit value; a negative one carries the
// failure ResultCode in its high 32 bits.
class HostStream {
 public:
  virtual int64_t Reserved0() = 0;
  // Current position.
  virtual int64_t Position() = 0;
  virtual int64_t Reserved1() = 0;
  // Stream length in bytes.
  virtual int64_t Size() = 0;
  virtual int64_t Reserved2() = 0;
  // origin: 0 start, 1 current, 2 end.
  virtual int64_t Seek(uint32_t origin, int64_t offset) = 0;
  // Reads exactly count bytes or fails.
  virtual int64_t Read(void* buffer, uint32_t count) = 0;
  virtual int64_t Write(const void* buffer, uint32_t count) = 0;
  // Reads at a position without relying on the current one. Fails with
  // kStreamShortRead (low 32 bits: bytes available) when fewer bytes exist;
  // on success the low 32 bits give the bytes read.
  virtual int64_t ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) = 0;

 protected:
  ~HostStream() = default;
};

inline bool StreamFailed(int64_t r) { return r < 0; }
inline ResultCode StreamCode(int64_t r) { return static_cast<ResultCode>(static_cast<uint64_t>(r) >> 32); }
inline int64_t StreamFailure(ResultCode code, uint32_t low = 0) {
  return static_cast<int64_t>((uint64_t(code) << 32) | low);
}

// ---------------------------------------------------------------------------
// Growable arrays {elements, count, capacity}, shared in layout with the host.
struct GrowableArrayRecord {
  void* elements;
  uint64_t count;
  uint64_t capacity;
};
static_assert(sizeof(GrowableArrayRecord) == 24);

// Property types.
namespace proptype {
constexpr uint32_t kText = 2;
constexpr uint32_t kInteger = 4;
constexpr uint32_t kBlock = 11;
}  // namespace proptype

class DStringW;

struct Property {
  uint32_t key;
  uint32_t type;
  uint64_t value;  // integer in the low 32 bits (type 4) or DStringW* (type 2)
  void* block;     // memory block (type 11), released with MKfree
};
static_assert(sizeof(Property) == 24);
static_assert(offsetof(Property, type) == 4);
static_assert(offsetof(Property, value) == 8);
static_assert(offsetof(Property, block) == 16);

struct PropertyList {
  Property* elements;
  uint64_t count;
  uint64_t capacity;
};
static_assert(sizeof(PropertyList) == 24);

struct OperationRecord {
  uint32_t code;
  uint32_t unused;
  uint64_t argument;
};
static_assert(sizeof(OperationRecord) == 16);

struct OperationList {
  OperationRecord* elements;
  uint64_t count;
  uint64_t capacity;
};
static_assert(sizeof(OperationList) == 24);

// Follow-up operation codes the host applies after a load or before a save.
namespace followup {
constexpr uint32_t kSwapRedBlue = 2;
constexpr uint32_t kInvert = 6;
constexpr uint32_t kMirror = 7;      // left to right
constexpr uint32_t kFlip = 8;        // top to bottom
constexpr uint32_t kRotate180 = 9;
constexpr uint32_t kRotate90Cw = 10;   // quarter turn clockwise
constexpr uint32_t kRotate90Ccw = 11;  // quarter turn counter-clockwise
constexpr uint32_t kMapToColourTable = 13;
constexpr uint32_t kDither = 14;
}  // namespace followup

// ---------------------------------------------------------------------------
// Pixel access of a host image.
#pragma pack(push, 4)
struct PixelLock {
  uint8_t host[8];     // belongs to the host
  int32_t rowStride;   // bytes from one row to the next, may be negative
  uint8_t* firstRow;   // first pixel of the locked rectangle
};
#pragma pack(pop)
static_assert(offsetof(PixelLock, rowStride) == 8);
static_assert(offsetof(PixelLock, firstRow) == 12);
static_assert(sizeof(PixelLock) == 20);

struct PixelRect {
  uint32_t x0, y0, x1, y1;  // x1 and y1 exclusive
};

class PixelAccess {
 public:
  virtual int64_t Reserved0() = 0;
  virtual int64_t Reserved1() = 0;
  virtual int64_t Reserved2() = 0;
  virtual int64_t Reserved3() = 0;
  virtual int64_t Reserved4() = 0;
  virtual int64_t Reserved5() = 0;
  virtual int64_t Reserved6() = 0;
  virtual int64_t Reserved7() = 0;
  // mode 2: the rows will be written.
  virtual ResultCode Lock(const PixelRect* rect, uint32_t mode, PixelLock* lock) = 0;
  virtual ResultCode Unlock(PixelLock* lock) = 0;

 protected:
  ~PixelAccess() = default;
};

// ---------------------------------------------------------------------------
// The host's record of one page. From offset 16 it holds a bitmap information
// header and its colour table; the module writes only the fields it names.
struct ColourEntry {
  uint8_t blue, green, red, reserved;
};

struct HostImage {
  uint32_t pixelKind;         // 0: pixel kind 1..6
  int32_t pageIndex;          // 4
  PropertyList* properties;   // 8
  uint32_t headerSize;        // 16
  uint32_t width;             // 20
  uint32_t height;            // 24
  uint16_t planes;            // 28
  uint16_t bitCount;          // 30
  uint32_t bmpCompression;    // 32
  uint32_t imageSize;         // 36
  int32_t xPelsPerMeter;      // 40
  int32_t yPelsPerMeter;      // 44
  uint32_t coloursUsed;       // 48
  uint32_t coloursImportant;  // 52
  ColourEntry colourTable[256];  // 56
  uint64_t reserved;          // 1080
  PixelAccess* pixelAccess;   // 1088
};
static_assert(offsetof(HostImage, pageIndex) == 4);
static_assert(offsetof(HostImage, properties) == 8);
static_assert(offsetof(HostImage, width) == 20);
static_assert(offsetof(HostImage, height) == 24);
static_assert(offsetof(HostImage, planes) == 28);
static_assert(offsetof(HostImage, bitCount) == 30);
static_assert(offsetof(HostImage, coloursUsed) == 48);
static_assert(offsetof(HostImage, colourTable) == 56);
static_assert(offsetof(HostImage, pixelAccess) == 1088);
static_assert(sizeof(HostImage) == 1096);

// Pixel kinds of a host image.
namespace pixelkind {
constexpr uint32_t kBilevel = 1;
constexpr uint32_t kPalette8 = 2;
constexpr uint32_t kGray8 = 3;
constexpr uint32_t kGrayAlpha = 4;
constexpr uint32_t kBgr = 5;
constexpr uint32_t kBgra = 6;
}  // namespace pixelkind

// Supplies one row of the page being saved; a negative result ends the save.
using RowSupplier = int32_t (*)(uint8_t* row, uint64_t supplierData);

// ---------------------------------------------------------------------------
// Format parameters (information set and save-option tree).
namespace paramkind {
constexpr uint32_t kText = 2;
constexpr uint32_t kNumber = 4;
constexpr uint32_t kRange = 6;
constexpr uint32_t kChoice = 8;
constexpr uint32_t kNestedChoice = 10;
}  // namespace paramkind

#pragma pack(push, 4)
struct FormatParameter {
  uint32_t key;
  uint32_t count;
  uint32_t kind;
  const void* defaultValue;  // choice record (8, 10) or u32 value (6)
  const void* list;          // choices (8, 10), allowed u32 values (4), {min, max} (6)
  const char16_t* name;
};
struct ChoiceRecord {
  uint32_t value;
  const char16_t* name;
};
#pragma pack(pop)
static_assert(sizeof(FormatParameter) == 36);
static_assert(offsetof(FormatParameter, defaultValue) == 12);
static_assert(offsetof(FormatParameter, list) == 20);
static_assert(offsetof(FormatParameter, name) == 28);
static_assert(sizeof(ChoiceRecord) == 12);

struct NestedChoiceRecord {
  uint32_t value;
  uint32_t nestedCount;
  const FormatParameter* nested;
  const char16_t* name;
};
static_assert(sizeof(NestedChoiceRecord) == 24);
static_assert(offsetof(NestedChoiceRecord, nested) == 8);
static_assert(offsetof(NestedChoiceRecord, name) == 16);

// The host's list that receives parameter descriptors; a growable array of
// FormatParameter whose memory comes from the runtime allocator.
struct FormatParameterList {
  FormatParameter* elements;
  uint64_t count;
  uint64_t capacity;
};
static_assert(sizeof(FormatParameterList) == 24);

// ---------------------------------------------------------------------------
// Module description records.
class DCallback;

using GetFormatInfoFn = ResultCode (*)(uint32_t index, struct FormatDescriptor* descriptor,
                                       struct FormatOperations* operations);
using ModuleHookFn = ResultCode (*)(void*, void*);
using GetParametersFn = ResultCode (*)(FormatParameterList* list, uint32_t flags, int32_t full);

using ProbeFn = uint32_t (*)(HostStream* stream);
using CreateInstanceFn = ResultCode (*)(int32_t mode, void** instance);
using DestroyInstanceFn = ResultCode (*)(void* instance);
using GetPageCountFn = ResultCode (*)(void* instance, HostStream* stream, uint32_t* count);
using GetPageInfoFn = ResultCode (*)(void* instance, int32_t page, HostStream* stream, HostImage* image);
using LoadPageFn = ResultCode (*)(void* instance, int32_t page, HostStream* stream, HostImage* image,
                                  OperationList* followUps, DCallback* progress);
using PrepareSaveFn = ResultCode (*)(uint32_t count, void** sources, HostImage** targets,
                                     OperationList** lists, int32_t* results);
using SavePagesFn = ResultCode (*)(void* instance, HostStream* stream, HostImage** images,
                                   RowSupplier* suppliers, uint64_t* supplierData, uint32_t count,
                                   DCallback* progress);
using InsertPagesFn = ResultCode (*)(void* instance, int32_t position, HostStream* stream,
                                     HostImage** images, RowSupplier* suppliers, uint64_t* supplierData,
                                     uint32_t count, DCallback* progress);
using DeletePagesFn = ResultCode (*)(void* instance, int32_t first, uint32_t count, HostStream* stream,
                                     DCallback* progress);
using MovePagesFn = ResultCode (*)(void* instance, int32_t first, uint32_t count, uint32_t destination,
                                   HostStream* stream, DCallback* progress);

struct ModuleInfo {
  uint32_t size;           // 0: as allocated by the host, at least 72
  uint32_t version;        // 4: 0x00030001
  uint32_t reserved0;      // 8
  uint32_t formatCount;    // 12
  const void* emptyList;   // 16: a static all-zero 8-byte record
  uint32_t reserved1;      // 24
  uint8_t untouched[20];   // 28..47: not written
  ModuleHookFn hook1;      // 48
  ModuleHookFn hook2;      // 56
  GetFormatInfoFn getFormatInfo;  // 64
};
static_assert(offsetof(ModuleInfo, emptyList) == 16);
static_assert(offsetof(ModuleInfo, reserved1) == 24);
static_assert(offsetof(ModuleInfo, hook1) == 48);
static_assert(offsetof(ModuleInfo, getFormatInfo) == 64);
static_assert(sizeof(ModuleInfo) == 72);

struct TypePair {
  uint32_t first;
  uint32_t second;
};

struct FormatDescriptor {
  uint32_t size;             // 0: at least 96
  uint32_t formatId;         // 4
  uint8_t untouched[8];      // 8
  const char16_t* longName;  // 16
  const char16_t* patterns;  // 24
  const char16_t* title;     // 32
  const char16_t* mimeType;  // 40
  uint32_t saveTypeCount;    // 48
  const TypePair* saveTypes;  // 56
  uint32_t reductionCount;   // 64
  const TypePair* reductions;  // 72
  uint32_t defaultSaveType;  // 80
  GetParametersFn getParameters;  // 88
};
static_assert(offsetof(FormatDescriptor, longName) == 16);
static_assert(offsetof(FormatDescriptor, saveTypeCount) == 48);
static_assert(offsetof(FormatDescriptor, saveTypes) == 56);
static_assert(offsetof(FormatDescriptor, reductionCount) == 64);
static_assert(offsetof(FormatDescriptor, reductions) == 72);
static_assert(offsetof(FormatDescriptor, defaultSaveType) == 80);
static_assert(offsetof(FormatDescriptor, getParameters) == 88);
static_assert(sizeof(FormatDescriptor) == 96);

struct FormatOperations {
  uint32_t size;                      // 0: at least 104
  ProbeFn probe;                      // 8
  CreateInstanceFn createInstance;    // 16
  DestroyInstanceFn destroyInstance;  // 24
  GetPageCountFn getPageCount;        // 32
  GetPageInfoFn getPageInfo;          // 40
  LoadPageFn loadPage;                // 48
  void* reserved;                     // 56
  PrepareSaveFn prepareSave;          // 64
  SavePagesFn savePages;              // 72
  InsertPagesFn insertPages;          // 80
  DeletePagesFn deletePages;          // 88
  MovePagesFn movePages;              // 96
};
static_assert(offsetof(FormatOperations, probe) == 8);
static_assert(offsetof(FormatOperations, loadPage) == 48);
static_assert(offsetof(FormatOperations, reserved) == 56);
static_assert(offsetof(FormatOperations, movePages) == 96);
static_assert(sizeof(FormatOperations) == 104);

using GetDllInfoFn = ResultCode (*)(ModuleInfo* info);

// Format identifiers.
constexpr uint32_t kFormatIdTiff = 0x54494646;  // "TIFF"
constexpr uint32_t kFormatIdDng = 0x444E4720;   // "DNG "
