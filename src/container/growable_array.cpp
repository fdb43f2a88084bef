/*
 * Grows, releases and empties untyped element buffers whose element size the caller supplies;
 * pointer and capacity change together.
 */
#include "container/growable_array.h"

#include <cstring>

#include "platform/runtime.h"

bool GrowArray(GrowableArrayRecord* array, size_t elementSize, uint64_t required) {
  if (required <= array->capacity) return true;
  // Half again from 16 elements on; small arrays go to the next multiple of 4.
  uint64_t c = array->capacity >= 16 ? array->capacity + array->capacity / 2 : 0;
  // Capacity 4 with 5 required gives 8; capacity 16 with 17 required gives 24. A required count
  // within 3 of 2^64 wraps to 0 here and is refused below.
  if (c < required) c = (required + 3) & ~uint64_t(3);
  if (c == 0 || elementSize == 0 || c > UINT64_MAX / elementSize) return false;
  uint64_t bytes = c * elementSize;
  void* grown = MKreallocI(array->elements, bytes, 0);
  if (!grown) {
    grown = MKallocI(bytes, 255);
    if (!grown) return false;
    // The old block is freed only after its count elements are copied.
    if (array->elements) {
      std::memcpy(grown, array->elements, array->count * elementSize);
      MKfree(array->elements);
    }
  }
  array->elements = grown;
  array->capacity = c;
  return true;
}

void ClearArray(GrowableArrayRecord* array) {
  MKfree(array->elements);
  array->elements = nullptr;
  array->count = 0;
  array->capacity = 0;
}

void EmptyArray(GrowableArrayRecord* array) { array->count = 0; }
