/*
 * Looks up, inserts, changes and removes records in an array kept sorted by key, and appends to a
 * second, unsorted list. The setters start with a binary search whose insertion position goes
 * straight to the slot opener, so the order holds without any sorting. A property pointer is good
 * only until a later insertion or removal, which shifts the records.
 */
#include "container/property_list.h"

#include <cstring>

#include "container/growable_array.h"
#include "platform/runtime.h"

namespace {

// The growth helper sees the list as a GrowableArrayRecord, so the two layouts must agree.
GrowableArrayRecord* Record(PropertyList* list) { return reinterpret_cast<GrowableArrayRecord*>(list); }

// Releases what a property owns and clears it, keeping its key.
void ReleaseValue(Property* p) {
  if (p->type == proptype::kText) {
    delete reinterpret_cast<DStringW*>(static_cast<uintptr_t>(p->value));
  } else if (p->type == proptype::kBlock) {
    MKfree(p->block);
  } else {
    // The record stays unchanged here, so the setters overwrite type, value and block themselves.
    return;  // other types own nothing the module knows of
  }
  p->type = 0;
  p->value = 0;
  p->block = nullptr;
}

// Opens a slot at position for a new property; false when the list cannot grow.
bool InsertSlot(PropertyList* list, uint64_t position, uint32_t key) {
  // Growing comes first: on failure no record has been shifted or counted.
  if (!GrowArray(Record(list), sizeof(Property), list->count + 1)) return false;
  std::memmove(list->elements + position + 1, list->elements + position,
               (list->count - position) * sizeof(Property));
  list->elements[position] = Property{key, 0, 0, nullptr};
  ++list->count;
  return true;
}

}  // namespace

// Narrows [lo, hi) to one candidate, then compares it. With keys 10, 20, 30, a search for 25 ends
// at lo 1, hi 2 and gives position 2; a search for 5 ends at lo 0 and gives 0. A null or empty
// list gives -1 and position 0.
int64_t IndexOfProperty(const PropertyList* list, uint32_t key, uint64_t* position) {
  uint64_t pos = 0;
  int64_t result = -1;
  if (list && list->count) {
    uint64_t lo = 0, hi = list->count;
    bool found = false;
    while (lo + 1 < hi) {
      uint64_t mid = (lo + hi) / 2;
      uint32_t k = list->elements[mid].key;
      if (key == k) {
        pos = mid;
        result = int64_t(mid);
        found = true;
        break;
      }
      if (key < k)
        hi = mid;
      else
        lo = mid;
    }
    if (!found) {
      uint32_t k = list->elements[lo].key;
      if (key > k) {
        pos = hi;
      } else {
        pos = lo;
        if (key == k) result = int64_t(lo);
      }
    }
  }
  if (position) *position = pos;
  return result;
}

Property* FindProperty(const PropertyList* list, uint32_t key) {
  int64_t i = IndexOfProperty(list, key, nullptr);
  return i < 0 ? nullptr : &list->elements[i];
}

int SetIntProperty(PropertyList* list, uint32_t key, int32_t value) {
  if (!list) return 0;
  uint64_t pos;
  if (IndexOfProperty(list, key, &pos) < 0) {
    if (!InsertSlot(list, pos, key)) return 0;
    list->elements[pos].type = proptype::kInteger;
  }
  // Taken only after the insertion, since growing may move the array.
  Property* p = &list->elements[pos];
  if (p->type != proptype::kInteger) {
    ReleaseValue(p);
    p->type = proptype::kInteger;
    p->value = 0;
    p->block = nullptr;
  }
  // Replaces the low 32 bits only; -1 is stored there as 0xFFFFFFFF.
  p->value = (p->value & ~uint64_t(0xFFFFFFFF)) | uint32_t(value);
  return 1;
}

int SetTextProperty(PropertyList* list, uint32_t key, const char* text, uint32_t length) {
  if (!list) return 0;
  uint64_t pos;
  if (IndexOfProperty(list, key, &pos) < 0) {
    // Created before the slot is opened, so a text record never exists without its string.
    auto* s = new DStringW();
    if (!s) return 0;
    if (!InsertSlot(list, pos, key)) {
      delete s;
      return 0;
    }
    list->elements[pos].type = proptype::kText;
    list->elements[pos].value = reinterpret_cast<uintptr_t>(s);
  }
  Property* p = &list->elements[pos];
  if (p->type != proptype::kText) {
    auto* s = new DStringW();
    if (!s) return 0;
    // The old value goes only once its replacement exists, so running out of memory leaves the
    // property intact.
    ReleaseValue(p);
    p->type = proptype::kText;
    p->value = reinterpret_cast<uintptr_t>(s);
    p->block = nullptr;
  }
  auto* s = reinterpret_cast<DStringW*>(static_cast<uintptr_t>(p->value));
  if (text) {
    s->Empty();
    if (!s->Append(text, length)) return 0;
  }
  return 1;
}

void RemoveProperty(PropertyList* list, uint32_t key) {
  if (!list) return;
  int64_t i = IndexOfProperty(list, key, nullptr);
  if (i < 0) return;
  ReleaseValue(&list->elements[i]);
  // Closes the gap; for the last record this moves zero bytes.
  std::memmove(list->elements + i, list->elements + i + 1, (list->count - uint64_t(i) - 1) * sizeof(Property));
  --list->count;
}

int AppendOperation(OperationList* list, uint32_t code, uint64_t argument) {
  if (!list) return 0;
  if (!GrowArray(reinterpret_cast<GrowableArrayRecord*>(list), sizeof(OperationRecord), list->count + 1)) return 0;
  OperationRecord& r = list->elements[list->count++];
  r.code = code;
  r.argument = argument;
  return 1;
}

bool GetIntProperty(const PropertyList* list, uint32_t key, int32_t* value) {
  Property* p = FindProperty(list, key);
  if (!p || p->type != proptype::kInteger) return false;
  if (value) *value = static_cast<int32_t>(static_cast<uint32_t>(p->value));
  return true;
}
