// The host family's runtime library (krt40): memory, strings, progress and the
// registry of error texts. Host and module both link it, so memory allocated
// by one side can be grown or freed by the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host_abi.h"

#define KRT_API __attribute__((visibility("default")))

extern "C" {
// flags: always 255. Returns null when memory is exhausted.
KRT_API void* MKallocI(uint64_t size, uint32_t flags);
// flags: always 0. Returns null on failure; the block is then unchanged.
KRT_API void* MKreallocI(void* block, uint64_t size, uint32_t flags);
KRT_API void MKfree(void* block);
}

// Text held by text properties: UTF-16 code units.
class KRT_API DStringW {
 public:
  static void* operator new(size_t size) noexcept;  // null when memory ran out
  static void operator delete(void* block);

  DStringW();
  ~DStringW();
  DStringW(const DStringW&) = delete;
  DStringW& operator=(const DStringW&) = delete;

  void Empty();
  // Appends 8-bit text: UTF-8 when the bytes are valid UTF-8, else each byte as
  // one Latin-1 character. Returns false when memory ran out.
  bool Append(const char* text, uint32_t length);
  bool AppendWide(const char16_t* text, uint32_t length);
  const char16_t* GetBuffer() const { return data_ ? data_ : u""; }
  uint32_t GetLength() const { return length_; }

 private:
  bool Reserve(uint32_t capacity);
  char16_t* data_;
  uint32_t length_;
  uint32_t capacity_;
};

// 8-bit text; built from a DStringW it holds the text as UTF-8.
class KRT_API DString {
 public:
  DString();
  explicit DString(const DStringW& wide);
  ~DString();
  DString(const DString&) = delete;
  DString& operator=(const DString&) = delete;

  // Copies length bytes (zero bytes included); returns false when memory ran out.
  bool Assign(const char* text, uint32_t length);
  bool Assign(const char* text);
  uint32_t GetLength() const { return length_; }
  const char* GetBuffer() const { return data_ ? data_ : ""; }

 private:
  char* data_;
  uint32_t length_;
  uint32_t capacity_;
};

// Progress and cancellation. The host derives from it; the base class counts
// the units and never cancels.
class KRT_API DCallback {
 public:
  DCallback();
  virtual void Start(uint32_t total, uint32_t step);
  // Returns 0 when the user cancelled.
  virtual uint32_t Tick(uint32_t units);
  virtual void Finish();

  uint32_t Total() const { return total_; }
  uint32_t Step() const { return step_; }
  uint64_t Done() const { return done_; }

 protected:
  ~DCallback() = default;
  uint32_t total_;
  uint32_t step_;
  uint64_t done_;
};

// Error texts: code numbers (low 16 bits of a result code) with their texts,
// registered per facility (bits 16..23 of a result code).
#pragma pack(push, 4)
struct DS_ECodeDescription {
  uint32_t code;
  const char* text;
};
#pragma pack(pop)
static_assert(sizeof(DS_ECodeDescription) == 12);

extern "C" {
KRT_API ResultCode RegisterFacilityErrorInfo(uint32_t facility, const DS_ECodeDescription* table,
                                             uint64_t count, const char* facilityName);
KRT_API ResultCode UnRegisterFacilityErrorInfo(uint32_t facility);
// Text registered for a result code, or null.
KRT_API const char* LookupErrorText(ResultCode code);
// Name of a registered facility, or null.
KRT_API const char* LookupFacilityName(uint32_t facility);
// The table registered for a facility exactly as it was handed over, or null.
KRT_API const DS_ECodeDescription* LookupFacilityTable(uint32_t facility, uint64_t* count);
}

// Allocation statistics and fault injection of the stand-in allocator, for tests.
struct MKStats {
  uint64_t liveBlocks;
  uint64_t liveBytes;
  uint64_t peakBytes;
  uint64_t largestRequest;
};
extern "C" {
KRT_API void MKGetStats(MKStats* stats);
KRT_API void MKResetPeak();
// From the n-th allocation or reallocation on (1 = the next) every one fails,
// until MKFailAfter(0).
KRT_API void MKFailAfter(uint64_t n);
// Only the n-th allocation or reallocation from now on (1 = the next) fails;
// MKFailNth(0) or MKFailAfter(0) disarms it.
KRT_API void MKFailNth(uint64_t n);
// Allocations and reallocations asked for since the library was loaded: the
// difference over a clean run says how many a fault run can fail.
KRT_API uint64_t MKRequestCount();
}
