// IFD entries (12 bytes, the file's layout) and the readers that deliver their
// values in any integer, floating-point or text form. Entries are held in host
// byte order; values stored elsewhere in the file stay in the file's order
// until a reader converts them.
#pragma once

#include <cstdint>

#include "container/growable_array.h"
#include "platform/host_abi.h"

struct TiffDocument;
class DString;

#pragma pack(push, 2)
struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint8_t value[4];  // the values when count x size <= 4, else the u32 offset
};
#pragma pack(pop)
static_assert(sizeof(TiffEntry) == 12);

// Field types.
namespace fieldtype {
constexpr uint16_t kByte = 1;
constexpr uint16_t kAscii = 2;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kRational = 5;
constexpr uint16_t kSByte = 6;
constexpr uint16_t kUndefined = 7;
constexpr uint16_t kSShort = 8;
constexpr uint16_t kSLong = 9;
constexpr uint16_t kSRational = 10;
constexpr uint16_t kFloat = 11;
constexpr uint16_t kDouble = 12;
constexpr uint16_t kIfd = 13;
}  // namespace fieldtype

// Size of one value; type 0 and unknown types count as 1 byte.
uint32_t FieldTypeSize(uint16_t type);
// Bytes of the entry's values, in 64 bits (count x size cannot overflow).
inline uint64_t EntryDataSize(const TiffEntry* e) { return uint64_t(e->count) * FieldTypeSize(e->type); }
inline bool ValuesInEntry(const TiffEntry* e) { return EntryDataSize(e) <= 4; }
uint32_t EntryValueField(const TiffEntry* e);  // the value field as one u32 (host order)
void SetEntryValueField(TiffEntry* e, uint32_t v);

using EntryList = GrowableArray<TiffEntry>;

TiffEntry* FindEntry(EntryList* entries, uint16_t tag);
const TiffEntry* FindEntry(const EntryList* entries, uint16_t tag);
// Adds or replaces the entry with the tag (entries stay sorted by tag): it gets
// the type, count 1 and the value. Null when the list cannot grow.
TiffEntry* SetEntry(EntryList* entries, uint16_t tag, uint32_t value, uint16_t type);

// A failure of the stream or of memory while values were read, as opposed to
// values that lie outside the file or are damaged: readers may treat a
// damaged value as absent, but must pass these on, or a page would be read
// from values that were never seen.
inline bool IsStreamOrMemoryFailure(ResultCode r) {
  if (!rc::IsFailure(r)) return false;
  if (r == rc::kOutOfMemory) return true;
  return (r >> 16) != 0x8266 && r != rc::kStreamShortRead;
}

uint32_t GetSingleValue(const TiffEntry* e);
uint32_t GetFirstValue(const TiffEntry* e, TiffDocument* doc);

// Array readers: return the number of values stored, or a failure code (the
// result is then >= 0x80000000; test with rc::IsFailure).
uint32_t ReadBytes(const TiffEntry* e, uint8_t* dst, uint32_t max, TiffDocument* doc);
uint32_t ReadU16s(const TiffEntry* e, uint16_t* dst, uint32_t max, TiffDocument* doc);
uint32_t ReadU32s(const TiffEntry* e, uint32_t* dst, uint32_t max, TiffDocument* doc);
uint32_t ReadU32sStrided(const TiffEntry* e, uint32_t* first, uint32_t max, uint32_t stride, TiffDocument* doc);
uint32_t ReadFloats(const TiffEntry* e, float* dst, uint32_t max, TiffDocument* doc);
uint32_t ReadDoubles(const TiffEntry* e, double* dst, uint32_t max, TiffDocument* doc);
// Reads an ASCII entry into text (up to the first zero byte); returns the
// characters, or null with *result set to the failure. The entry's count
// becomes the number of bytes actually read.
const char* ReadText(TiffEntry* e, DString* text, TiffDocument* doc, ResultCode* result);

// Converts a freshly read entry from file to host order. Returns 0 without a
// document, else 1.
int SwapEntry(TiffEntry* e, const TiffDocument* doc);
// Writes the entry at the stream's current position in the file's byte order.
ResultCode WriteEntry(const TiffEntry* e, TiffDocument* doc);
