/*
 * Keeps properties in an array sorted by key without duplicates, so that lookups can be binary
 * searches. The setters find or insert the slot for a key, release a value of another type and
 * store the new one. A text property owns its string and a block property its memory, and both are
 * freed through ReleaseValue. Inserting or removing shifts the elements and may move the array, so
 * a Property pointer should not be kept across such calls. The end of the code turns keys and
 * UTF-16 text into readable strings.
 */
#include "host/property_list.h"

#include <cstdio>
#include <cstring>

#include "platform/runtime.h"

namespace host {
namespace {

// Index of the first property whose key is not below the key.
uint64_t LowerBound(const PropertyList& list, uint32_t key) {
  // The answer stays within lo..hi. For keys 10, 20, 30 and key 25, mid 1 moves lo to 2, mid 2
  // moves hi to 2, and 2 is returned: the place where 25 belongs.
  uint64_t lo = 0, hi = list.count;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (list.elements[mid].key < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Room for one more property, by the growth rule the module uses too.
bool GrowByOne(PropertyList& list) {
  uint64_t required = list.count + 1;
  if (required <= list.capacity) return true;
  uint64_t c = list.capacity >= 16 ? list.capacity + list.capacity / 2 : 0;
  // Small lists grow to the next multiple of 4 and larger ones by half: capacity 4 becomes 8, and
  // 16 becomes 24.
  if (c < required) c = (required + 3) / 4 * 4;
  if (c > UINT64_MAX / sizeof(Property)) return false;
  void* grown = MKreallocI(list.elements, c * sizeof(Property), 0);
  if (!grown) {
    // When the block cannot be resized, a new one is filled from the old, which is freed only
    // after the copy. Until that succeeds the list's fields stay untouched.
    grown = MKallocI(c * sizeof(Property), 255);
    if (!grown) return false;
    if (list.count) std::memcpy(grown, list.elements, list.count * sizeof(Property));
    MKfree(list.elements);
  }
  list.elements = static_cast<Property*>(grown);
  list.capacity = c;
  return true;
}

void ReleaseValue(Property& p) {
  if (p.type == proptype::kText) delete reinterpret_cast<DStringW*>(p.value);
  if (p.type == proptype::kBlock) MKfree(p.block);
  // Back to the empty state, so that a later release finds nothing to free.
  p.type = 0;
  p.value = 0;
  p.block = nullptr;
}

// The property with the key, inserted empty (type 0) when absent; null when
// the list cannot grow.
Property* FindOrInsert(PropertyList& list, uint32_t key) {
  uint64_t at = LowerBound(list, key);
  if (at < list.count && list.elements[at].key == key) return &list.elements[at];
  if (!GrowByOne(list)) return nullptr;
  // The ranges overlap, hence memmove. Moving the raw bytes hands each string or block on to its
  // new slot without copying it.
  std::memmove(list.elements + at + 1, list.elements + at, (list.count - at) * sizeof(Property));
  list.elements[at] = Property{key, 0, 0, nullptr};
  ++list.count;
  return &list.elements[at];
}

// A text property with the key holding a fresh empty string, or null.
DStringW* EmptyTextProperty(PropertyList& list, uint32_t key) {
  // Make the string first, so that running out of memory leaves the list as it was.
  Property* existing = FindProperty(list, key);
  // An existing string is emptied and used again, which needs no new allocation.
  if (existing && existing->type == proptype::kText) {
    auto* s = reinterpret_cast<DStringW*>(existing->value);
    s->Empty();
    return s;
  }
  auto* s = new DStringW();  // the runtime's operator new: null when memory ran out
  if (!s) return nullptr;
  Property* p = existing ? existing : FindOrInsert(list, key);
  if (!p) {
    // The list does not own the string yet, so it has to be freed here.
    delete s;
    return nullptr;
  }
  // An existing property of another type may still own a block, which would leak if it were
  // overwritten.
  ReleaseValue(*p);
  p->type = proptype::kText;
  p->value = reinterpret_cast<uint64_t>(s);
  return s;
}

}  // namespace

Property* FindProperty(PropertyList& list, uint32_t key) {
  uint64_t at = LowerBound(list, key);
  return at < list.count && list.elements[at].key == key ? &list.elements[at] : nullptr;
}

const Property* FindProperty(const PropertyList& list, uint32_t key) {
  // The cast only lets both overloads share one search, which writes nothing; the result is const
  // again.
  return FindProperty(const_cast<PropertyList&>(list), key);
}

bool SetIntProperty(PropertyList& list, uint32_t key, uint32_t value) {
  Property* p = FindOrInsert(list, key);
  if (!p) return false;
  if (p->type != proptype::kInteger) {
    ReleaseValue(*p);
    p->type = proptype::kInteger;
  }
  p->value = value;
  return true;
}

bool SetTextProperty(PropertyList& list, uint32_t key, std::u16string_view text) {
  // Keeps the length well inside 32 bits, so the cast further down loses nothing.
  if (text.size() > 0x7FFFFFFE) return false;
  DStringW* s = EmptyTextProperty(list, key);
  return s && s->AppendWide(text.data(), static_cast<uint32_t>(text.size()));
}

bool SetTextPropertyUtf8(PropertyList& list, uint32_t key, std::string_view text) {
  if (text.size() > 0x7FFFFFFE) return false;
  DStringW* s = EmptyTextProperty(list, key);
  return s && s->Append(text.data(), static_cast<uint32_t>(text.size()));
}

bool RemoveProperty(PropertyList& list, uint32_t key) {
  Property* p = FindProperty(list, key);
  if (!p) return false;
  ReleaseValue(*p);
  uint64_t at = static_cast<uint64_t>(p - list.elements);
  // Closes the gap: removing index 1 of 4 moves the last 2 elements down. The value must be
  // released before, as its slot is overwritten.
  std::memmove(list.elements + at, list.elements + at + 1, (list.count - at - 1) * sizeof(Property));
  --list.count;
  return true;
}

void ClearProperties(PropertyList& list) {
  for (uint64_t i = 0; i < list.count; ++i) ReleaseValue(list.elements[i]);
  // The array and its capacity stay for reuse; FreeProperties gives them back as well.
  list.count = 0;
}

void FreeProperties(PropertyList& list) {
  ClearProperties(list);
  MKfree(list.elements);
  list.elements = nullptr;
  list.capacity = 0;
}

std::u16string_view TextValue(const Property& p) {
  if (p.type != proptype::kText || !p.value) return {};
  auto* s = reinterpret_cast<const DStringW*>(p.value);
  // The view points into the property's own string, so it must not outlive a change to that
  // property.
  return {s->GetBuffer(), s->GetLength()};
}

std::string TextValueUtf8(const Property& p) { return Utf16ToUtf8(TextValue(p)); }

bool PropertiesWellFormed(const PropertyList& list) {
  if (list.count > list.capacity) return false;
  if (list.count && !list.elements) return false;
  // Keys must rise strictly, since an equal pair is a duplicate that the binary search could not
  // tell apart.
  for (uint64_t i = 1; i < list.count; ++i)
    if (list.elements[i - 1].key >= list.elements[i].key) return false;
  return true;
}

std::string KeyName(uint32_t key) {
  // The highest byte comes first, so 0x54455354 reads as TEST.
  char c[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
  bool printable = true;
  // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above 0x7E).
  for (char ch : c) printable = printable && ch >= 0x20 && ch <= 0x7E;
  if (printable) return std::string(c, 4);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", key);
  return buffer;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character
      // stands in for it.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      // The lead byte takes the bits above the low six: 0xE9 becomes C3 A9.
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace host
