// Copies parameter descriptors into the host's list. The descriptors point at
// static tables of the module, so a shallow copy is complete.
#include <cstring>

#include "platform/codec_library.h"
#include "platform/runtime.h"

extern "C" ResultCode Fill_FormatParameters(FormatParameterList* list, const FormatParameter* table,
                                            uint32_t count, uint32_t /*flags*/) {
  if (!list || (!table && count)) return rc::kInvalidArgument;
  if (count > list->capacity) {
    void* grown = MKreallocI(list->elements, uint64_t(count) * sizeof(FormatParameter), 0);
    if (!grown) return rc::kOutOfMemory;
    list->elements = static_cast<FormatParameter*>(grown);
    list->capacity = count;
  }
  if (count) std::memcpy(list->elements, table, uint64_t(count) * sizeof(FormatParameter));
  list->count = count;
  return rc::kOk;
}
