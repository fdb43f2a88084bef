/*
 * Turns directory entries into values and back. Values of up to 4 bytes sit in the entry itself;
 * larger ones are fetched from the stream at the offset held there. SwapEntry brings a freshly
 * read entry into host order and WriteEntry reverses that, so values in the entry need no
 * conversion when read, while values out in the file are swapped as they are fetched. The integer
 * array readers share ReadIntegers and the floating-point ones ReadReals, and both move the
 * stream's position; WriteEntry writes wherever that position is.
 */
#include "container/tiff_entry.h"

#include <cstring>

#include "container/range_reader.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"

uint32_t FieldTypeSize(uint16_t type) {
  switch (type) {
    case fieldtype::kShort:
    case fieldtype::kSShort:
      return 2;
    case fieldtype::kLong:
    case fieldtype::kSLong:
    case fieldtype::kFloat:
    case fieldtype::kIfd:
      return 4;
    case fieldtype::kRational:
    case fieldtype::kSRational:
    case fieldtype::kDouble:
      return 8;
    default:
      // The result must never be 0, because the readers divide by it.
      return 1;
  }
}

uint32_t EntryValueField(const TiffEntry* e) {
  uint32_t v;
  // Entries are packed to 2-byte alignment, so the field may not be aligned for a direct 32-bit
  // load; memcpy avoids that.
  std::memcpy(&v, e->value, 4);
  return v;
}

void SetEntryValueField(TiffEntry* e, uint32_t v) { std::memcpy(e->value, &v, 4); }

namespace {

uint16_t InEntryU16(const TiffEntry* e, uint32_t i) {
  uint16_t v;
  // i must be 0 or 1; callers make sure of it by checking that the values fit the 4-byte field.
  std::memcpy(&v, e->value + 2 * i, 2);
  return v;
}

// i-th value inside the entry, zero-extended (host order).
uint32_t InEntryValue(const TiffEntry* e, uint32_t size, uint32_t i) {
  if (size == 1) return e->value[i];
  if (size == 2) return InEntryU16(e, i);
  // i is ignored because a single 4-byte value fills the field. Signed types are not
  // sign-extended: a kSShort of -1 comes out as 65535.
  return EntryValueField(e);
}

// i-th value of a block read from the file, converted from the file's order.
uint32_t FileValue(const uint8_t* p, uint32_t size, uint32_t i, bool big) {
  if (size == 1) return p[i];
  if (size == 2) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return big ? Swap16(v) : v;
  }
  uint32_t v;
  std::memcpy(&v, p + 4 * uint64_t(i), 4);
  return big ? Swap32(v) : v;
}

// Range of n values at the entry's offset, clipped to the 32-bit file space.
uint32_t RangeBytes(const TiffEntry* e, uint32_t n, uint32_t size) {
  uint64_t bytes = uint64_t(n) * size;
  uint64_t room = 0xFFFFFFFFull - EntryValueField(e);
  // The clip keeps whole values. At offset 0xFFFFFFF0 there is room for 15 bytes, so ten 4-byte
  // values are cut to 12 bytes, or three values.
  if (bytes > room) bytes = room - room % size;
  return static_cast<uint32_t>(bytes);
}

// Sink of integer values: stores value i into the caller's destination.
template <typename Store>
uint32_t ReadIntegers(const TiffEntry* e, uint32_t max, TiffDocument* doc, bool allBlocks, Store store) {
  // With allBlocks the caller gets all n values or a failure. Without it a single block is read,
  // and the result may be less than n.
  const uint32_t size = FieldTypeSize(e->type);
  const uint32_t n = max < e->count ? max : e->count;
  // 8-byte types have no integer form here, so nothing is stored for them.
  if (size == 8) return (allBlocks && e->count == 0) ? rc::kDirectoryCorrupted : 0;
  // This path needs neither document nor stream. Count 0 also ends here, since 0 bytes fit, so
  // below this point n is 0 only when max is.
  if (ValuesInEntry(e)) {
    for (uint32_t i = 0; i < n; ++i) store(i, InEntryValue(e, size, i));
    return n;
  }
  if (!doc || !doc->stream) return rc::kInvalidArgument;
  if (n == 0) return 0;
  const uint32_t offset = EntryValueField(e);
  if (const int64_t r = doc->stream->Seek(0, offset); StreamFailed(r)) return doc->SeekFailure(r, offset);
  RangeReader reader(doc->stream, offset, RangeBytes(e, n, size));
  const bool big = doc->IsBigEndian();
  uint32_t done = 0;
  do {
    uint32_t length = 0;
    const uint8_t* block = reader.NextBlock(&length, static_cast<uint8_t>(size));
    if (!block || length == 0) {
      // When the block is null, length carries the failure code instead of a size. Stream and
      // memory failures are passed on as they are; other causes become kPositionOutOfFile. Values
      // stored by earlier blocks stay in the destination even though the call fails.
      if (!block && IsStreamOrMemoryFailure(length)) return length;
      if (!allBlocks && done) break;
      return rc::kPositionOutOfFile;
    }
    uint32_t arrived = length / size;
    // The test against n protects the caller's array should a block hold more values than were
    // asked for.
    for (uint32_t i = 0; i < arrived && done < n; ++i) store(done++, FileValue(block, size, i, big));
  } while (allBlocks && done < n);
  return allBlocks ? n : done;
}

}  // namespace

TiffEntry* FindEntry(EntryList* entries, uint16_t t) {
  // A plain scan that does not rely on the entries being sorted; of duplicate tags, the first one
  // wins.
  for (uint64_t i = 0; i < entries->count; ++i)
    if (entries->elements[i].tag == t) return &entries->elements[i];
  return nullptr;
}

const TiffEntry* FindEntry(const EntryList* entries, uint16_t t) {
  return FindEntry(const_cast<EntryList*>(entries), t);
}

TiffEntry* SetEntry(EntryList* entries, uint16_t t, uint32_t value, uint16_t type) {
  TiffEntry* e = FindEntry(entries, t);
  if (!e) {
    // Searches from the end for the insertion point: with tags 256, 257 and 273, tag 258 gets pos
    // 2. The place is kept as an index, which stays right if Grow moves the elements; pointers to
    // entries taken before the call may not.
    uint64_t pos = entries->count;
    while (pos > 0 && entries->elements[pos - 1].tag > t) --pos;
    if (!entries->Grow(entries->count + 1)) return nullptr;
    std::memmove(entries->elements + pos + 1, entries->elements + pos, (entries->count - pos) * sizeof(TiffEntry));
    ++entries->count;
    e = &entries->elements[pos];
    // Clears what the shifted entry left behind in this slot.
    std::memset(e, 0, sizeof(TiffEntry));
    e->tag = t;
  }
  e->type = type;
  e->count = 1;
  // The value is stored as a whole u32, so it must fit the type: 70000 stored as kShort reads back
  // as 4464. An entry that pointed to an array loses that offset here.
  SetEntryValueField(e, value);
  return e;
}

uint32_t GetSingleValue(const TiffEntry* e) {
  const uint32_t size = FieldTypeSize(e->type);
  // 0xFFFFFFFF stands for "no single value", and a kLong that holds this very number looks the
  // same. No document is needed, since one value of at most 4 bytes is in the entry.
  if (e->count > 1 || size == 8) return 0xFFFFFFFF;
  return InEntryValue(e, size, 0);
}

uint32_t GetFirstValue(const TiffEntry* e, TiffDocument* doc) {
  const uint32_t size = FieldTypeSize(e->type);
  if (!doc || size == 8) return 0xFFFFFFFF;
  if (ValuesInEntry(e)) return InEntryValue(e, size, 0);
  if (!doc->stream) return 0xFFFFFFFF;
  uint8_t bytes[4];
  // Only the first value's bytes are read, however long the array is. A stream failure is returned
  // in place of the value.
  int64_t r = doc->stream->ReadAt(bytes, size, 0, EntryValueField(e));
  if (StreamFailed(r)) return StreamCode(r);
  return FileValue(bytes, size, 0, doc->IsBigEndian());
}

uint32_t ReadBytes(const TiffEntry* e, uint8_t* dst, uint32_t max, TiffDocument* doc) {
  if (!dst) return rc::kInvalidArgument;
  // Answered here because ReadIntegers would ask for a stream when the values lie outside the
  // entry, even with max 0.
  if ((max < e->count ? max : e->count) == 0) return 0;
  // Wider values keep their low byte: 300 is stored as 44. Fewer values than asked for may arrive,
  // so callers must use the returned count.
  return ReadIntegers(e, max, doc, false, [dst](uint32_t i, uint32_t v) { dst[i] = static_cast<uint8_t>(v); });
}

uint32_t ReadU16s(const TiffEntry* e, uint16_t* dst, uint32_t max, TiffDocument* doc) {
  if (!dst) return rc::kInvalidArgument;
  if ((max < e->count ? max : e->count) == 0) return 0;
  return ReadIntegers(e, max, doc, false, [dst](uint32_t i, uint32_t v) { dst[i] = static_cast<uint16_t>(v); });
}

uint32_t ReadU32s(const TiffEntry* e, uint32_t* dst, uint32_t max, TiffDocument* doc) {
  if (!dst) return rc::kInvalidArgument;
  return ReadIntegers(e, max, doc, true, [dst](uint32_t i, uint32_t v) { dst[i] = v; });
}

uint32_t ReadU32sStrided(const TiffEntry* e, uint32_t* first, uint32_t max, uint32_t stride, TiffDocument* doc) {
  if (!first) return rc::kInvalidArgument;
  auto* base = reinterpret_cast<uint8_t*>(first);
  return ReadIntegers(e, max, doc, true, [base, stride](uint32_t i, uint32_t v) {
    // The stride is in bytes, so a field inside an array of structs can be filled: with stride 12,
    // value 3 goes to byte 36. memcpy allows for any alignment.
    std::memcpy(base + uint64_t(i) * stride, &v, 4);
  });
}

namespace {

template <typename Real>
uint32_t ReadReals(const TiffEntry* e, Real* dst, uint32_t max, TiffDocument* doc) {
  if (!dst || !doc) return rc::kInvalidArgument;
  const uint16_t type = e->type;
  // Integer types are refused rather than converted; a caller that accepts both must try an
  // integer reader as well.
  if (type != fieldtype::kRational && type != fieldtype::kSRational && type != fieldtype::kFloat &&
      type != fieldtype::kDouble)
    return rc::kNotFound;
  const uint32_t n = max < e->count ? max : e->count;
  // A single float is the one real value that fits in the entry, and SwapEntry has already put it
  // into host order. Rationals and doubles take 8 bytes and lie in the file.
  if (type == fieldtype::kFloat && e->count == 1) {
    if (n == 0) return 0;
    float f;
    uint32_t bits = EntryValueField(e);
    std::memcpy(&f, &bits, 4);
    dst[0] = static_cast<Real>(f);
    return 1;
  }
  if (n == 0) return 0;
  if (!doc->stream) return rc::kInvalidArgument;
  const uint32_t size = FieldTypeSize(type);
  const uint32_t offset = EntryValueField(e);
  if (const int64_t r = doc->stream->Seek(0, offset); StreamFailed(r)) return doc->SeekFailure(r, offset);
  RangeReader reader(doc->stream, offset, RangeBytes(e, n, size));
  uint32_t length = 0;
  // One block is fetched and no more, so the result can be smaller than n.
  const uint8_t* p = reader.NextBlock(&length, static_cast<uint8_t>(size));
  if (!p && IsStreamOrMemoryFailure(length)) return length;
  if (!p || length == 0) return rc::kPositionOutOfFile;
  const bool big = doc->IsBigEndian();
  uint32_t arrived = length / size;
  if (arrived > n) arrived = n;
  for (uint32_t i = 0; i < arrived; ++i) {
    const uint8_t* v = p + uint64_t(i) * size;
    switch (type) {
      case fieldtype::kFloat: {
        float f;
        uint32_t bits = FileValue(v, 4, 0, big);
        std::memcpy(&f, &bits, 4);
        dst[i] = static_cast<Real>(f);
        break;
      }
      case fieldtype::kDouble: {
        uint64_t bits;
        std::memcpy(&bits, v, 8);
        // A double is swapped as one 8-byte unit, while the two halves of a rational are swapped
        // separately below.
        if (big) bits = Swap64(bits);
        double d;
        std::memcpy(&d, &bits, 8);
        dst[i] = static_cast<Real>(d);
        break;
      }
      case fieldtype::kRational: {
        Real num = static_cast<Real>(FileValue(v, 4, 0, big));
        Real den = static_cast<Real>(FileValue(v + 4, 4, 0, big));
        // A zero denominator is not tested for: the division then gives infinity, or NaN for 0/0.
        dst[i] = num / den;
        break;
      }
      default: {
        // The cast to int32_t restores the sign: 0xFFFFFFFE over 2 gives -1, where the unsigned
        // reading would give 2147483647.
        Real num = static_cast<Real>(static_cast<int32_t>(FileValue(v, 4, 0, big)));
        Real den = static_cast<Real>(static_cast<int32_t>(FileValue(v + 4, 4, 0, big)));
        dst[i] = num / den;
        break;
      }
    }
  }
  return arrived;
}

}  // namespace

uint32_t ReadFloats(const TiffEntry* e, float* dst, uint32_t max, TiffDocument* doc) {
  return ReadReals(e, dst, max, doc);
}

uint32_t ReadDoubles(const TiffEntry* e, double* dst, uint32_t max, TiffDocument* doc) {
  return ReadReals(e, dst, max, doc);
}

const char* ReadText(TiffEntry* e, DString* text, TiffDocument* doc, ResultCode* result) {
  auto fail = [result](ResultCode code) -> const char* {
    if (result) *result = code;
    return nullptr;
  };
  if (!text) return fail(rc::kInvalidArgument);
  if (e->type != fieldtype::kAscii) return fail(rc::kNotFound);
  const char* chars;
  uint32_t length;
  // Up to 4 characters are in the entry, so short texts need no stream. The terminating zero is
  // optional: four characters without one are all used.
  if (e->count < 5) {
    chars = reinterpret_cast<const char*>(e->value);
    length = e->count;
    const void* zero = std::memchr(chars, 0, length);
    if (zero) length = static_cast<uint32_t>(static_cast<const char*>(zero) - chars);
    if (!text->Assign(chars, length)) return fail(rc::kOutOfMemory);
  } else {
    if (!doc || !doc->stream) return fail(rc::kInvalidArgument);
    RangeReader reader(doc->stream, EntryValueField(e), RangeBytes(e, e->count, 1));
    uint32_t got = 0;
    const uint8_t* p = reader.NextBlock(&got, 1);
    if (!p && IsStreamOrMemoryFailure(got)) return fail(got);
    if (!p || got == 0) return fail(rc::kPositionOutOfFile);
    // This is the count before the text is cut at its zero byte. If 60 of 100 bytes arrive, the
    // entry says 60 from now on, even when the assignment below fails.
    e->count = got;
    chars = reinterpret_cast<const char*>(p);
    length = got;
    const void* zero = std::memchr(chars, 0, length);
    if (zero) length = static_cast<uint32_t>(static_cast<const char*>(zero) - chars);
    if (!text->Assign(chars, length)) return fail(rc::kOutOfMemory);
  }
  if (result) *result = rc::kOk;
  return text->GetBuffer();
}

int SwapEntry(TiffEntry* e, const TiffDocument* doc) {
  if (!doc) return 0;
  if (!doc->IsBigEndian()) return 1;
  // Type and count must be in host order before EntryDataSize can tell values from an offset. In a
  // big-endian file a second call would undo the first, so each entry is converted once.
  e->tag = Swap16(e->tag);
  e->type = Swap16(e->type);
  e->count = Swap32(e->count);
  const uint64_t bytes = EntryDataSize(e);
  if (bytes <= 1) return 1;
  if (bytes <= 4) {
    const uint32_t size = FieldTypeSize(e->type);
    if (size == 2) {
      // Only the values present; the rest of the field stays as in the file,
      // so that writing the entry back reproduces it byte for byte.
      for (uint32_t i = 0; i < e->count; ++i) {
        uint16_t v = Swap16(InEntryU16(e, i));
        std::memcpy(e->value + 2 * i, &v, 2);
      }
    } else if (size == 4) {
      SetEntryValueField(e, Swap32(EntryValueField(e)));
    }
    return 1;
  }
  // More than 4 bytes of data means that the field is an offset, which is swapped as a u32
  // whatever the type.
  SetEntryValueField(e, Swap32(EntryValueField(e)));
  return 1;
}

ResultCode WriteEntry(const TiffEntry* e, TiffDocument* doc) {
  if (!doc || !doc->stream) return rc::kInvalidArgument;
  uint8_t out[12];
  if (!doc->IsBigEndian()) {
    // The packed struct has the file's layout, so a little-endian entry is written as it stands.
    std::memcpy(out, e, 12);
  } else {
    // The swaps go into copies: the entry stays in host order, and its own type and count still
    // serve the size checks below.
    const uint16_t tagBe = Swap16(e->tag), typeBe = Swap16(e->type);
    const uint32_t countBe = Swap32(e->count);
    std::memcpy(out, &tagBe, 2);
    std::memcpy(out + 2, &typeBe, 2);
    std::memcpy(out + 4, &countBe, 4);
    std::memcpy(out + 8, e->value, 4);  // the rest of the field stays as stored
    const uint64_t bytes = EntryDataSize(e);
    const uint32_t size = FieldTypeSize(e->type);
    if (bytes > 4 || size == 4) {
      // Mirrors SwapEntry: an offset or a single 4-byte value is swapped whole, shorts one by one,
      // and bytes not at all. With count 0 the field goes out as stored.
      if (bytes > 4 || e->count == 1) {
        uint32_t v = Swap32(EntryValueField(e));
        std::memcpy(out + 8, &v, 4);
      }
    } else if (size == 2) {
      for (uint32_t i = 0; i < e->count; ++i) {
        uint16_t v = Swap16(InEntryU16(e, i));
        std::memcpy(out + 8 + 2 * i, &v, 2);
      }
    }
  }
  int64_t r = doc->stream->Write(out, 12);
  return StreamFailed(r) ? StreamCode(r) : rc::kOk;
}
