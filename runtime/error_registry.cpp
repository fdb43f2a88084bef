// Registry of error texts per facility. A result code keeps its facility in
// bits 16..23 and its code number in the low 16 bits.
#include <cstring>
#include <mutex>

#include "platform/runtime.h"

namespace {
// Keeps up to 64 facilities packed at the front of a fixed array, with facilityCount marking the
// end, and finds them by linear search. Tables and names are held by pointer, not copied, so they
// must outlive their registration. Each exported function takes registryLock before it calls Find.
struct Facility {
  uint32_t number;
  const DS_ECodeDescription* table;
  uint64_t count;
  const char* name;
};
constexpr int kMaxFacilities = 64;
Facility facilities[kMaxFacilities];
int facilityCount = 0;
std::mutex registryLock;

// The returned pointer is good only while the lock is held: an unregister may put another entry
// into its slot.
Facility* Find(uint32_t number) {
  for (int i = 0; i < facilityCount; ++i)
    if (facilities[i].number == number) return &facilities[i];
  return nullptr;
}
}  // namespace

extern "C" {

// A facility that is already registered has its entry replaced, which works even with all 64 slots
// taken.
ResultCode RegisterFacilityErrorInfo(uint32_t facility, const DS_ECodeDescription* table, uint64_t count,
                                     const char* facilityName) {
  if (!table && count) return rc::kInvalidArgument;
  std::lock_guard<std::mutex> guard(registryLock);
  Facility* f = Find(facility);
  if (!f) {
    if (facilityCount == kMaxFacilities) return rc::kOutOfMemory;
    f = &facilities[facilityCount++];
  }
  *f = Facility{facility, table, count, facilityName};
  return rc::kOk;
}

// The last entry fills the freed slot, so the array has no gaps but loses registration order.
ResultCode UnRegisterFacilityErrorInfo(uint32_t facility) {
  std::lock_guard<std::mutex> guard(registryLock);
  Facility* f = Find(facility);
  if (!f) return rc::kNotFound;
  *f = facilities[--facilityCount];
  return rc::kOk;
}

const char* LookupErrorText(ResultCode code) {
  std::lock_guard<std::mutex> guard(registryLock);
  // 0x00020005 gives facility 2 and code 5; the top eight bits are ignored.
  Facility* f = Find((code >> 16) & 0xFF);
  if (!f) return nullptr;
  for (uint64_t i = 0; i < f->count; ++i)
    if (f->table[i].code == (code & 0xFFFF)) return f->table[i].text;
  return nullptr;
}

const char* LookupFacilityName(uint32_t facility) {
  std::lock_guard<std::mutex> guard(registryLock);
  Facility* f = Find(facility);
  return f ? f->name : nullptr;
}

const DS_ECodeDescription* LookupFacilityTable(uint32_t facility, uint64_t* count) {
  std::lock_guard<std::mutex> guard(registryLock);
  Facility* f = Find(facility);
  if (count) *count = f ? f->count : 0;
  return f ? f->table : nullptr;
}
}
