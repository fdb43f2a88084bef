// Growable arrays {elements, count, capacity} with one growth rule for every
// list of the module and the lists it shares with the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host_abi.h"

// Makes room for at least `required` elements; the count is unchanged. Returns
// false (and changes nothing) when memory ran out.
bool GrowArray(GrowableArrayRecord* array, size_t elementSize, uint64_t required);
// Releases the element memory; pointer, count and capacity become 0.
void ClearArray(GrowableArrayRecord* array);
// Count becomes 0; the memory stays.
void EmptyArray(GrowableArrayRecord* array);

// Typed view over the same record layout.
template <typename T>
struct GrowableArray {
  T* elements = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;

  GrowableArrayRecord* Record() { return reinterpret_cast<GrowableArrayRecord*>(this); }
  bool Grow(uint64_t required) { return GrowArray(Record(), sizeof(T), required); }
  // Appends one element; false when memory ran out.
  bool Append(const T& value) {
    if (!Grow(count + 1)) return false;
    elements[count++] = value;
    return true;
  }
  void Clear() { ClearArray(Record()); }
  void Empty() { count = 0; }
  T& operator[](uint64_t i) { return elements[i]; }
  const T& operator[](uint64_t i) const { return elements[i]; }
};
static_assert(sizeof(GrowableArray<int>) == sizeof(GrowableArrayRecord));

