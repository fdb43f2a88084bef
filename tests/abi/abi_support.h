// Helpers of the ABI tests: load the built module with dlopen, and read what it
// wrote as raw bytes at fixed offsets. The tests deliberately avoid the
// module's own record structs, so that a wrong offset in them is caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace abitest {

constexpr uint8_t kFill = 0xA5;  // pattern of bytes the module must not write

// Reads a T at byte offset off of base, whatever its alignment.
template <typename T>
T At(const void* base, size_t off) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
  return v;
}
inline uint32_t U32(const void* base, size_t off) { return At<uint32_t>(base, off); }
inline const void* Ptr(const void* base, size_t off) { return At<const void*>(base, off); }
template <typename T>
void Put(void* base, size_t off, T v) {
  std::memcpy(static_cast<uint8_t*>(base) + off, &v, sizeof v);
}

// The wide text at p (UTF-16, zero-terminated), as a std::u16string.
std::u16string Wide(const void* p);
// Printable form of UTF-16 text for failure messages.
std::string Narrow(const std::u16string& s);

constexpr uint32_t Key(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// A host record of size bytes: the size field written at offset 0, every
// other byte set to kFill. Kept 8-byte aligned.
class Record {
 public:
  explicit Record(size_t size, uint32_t sizeField);
  uint8_t* data() { return reinterpret_cast<uint8_t*>(storage_.data()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(storage_.data()); }
  size_t size() const { return size_; }
  // True when every byte in [from, to) still holds kFill.
  bool Untouched(size_t from, size_t to) const;

 private:
  std::vector<uint64_t> storage_;
  size_t size_;
};

// True when p lies in a mapping of this process that is not writable.
bool InReadOnlyMemory(const void* p);

// One dlopen of the built module. The runtime library stays loaded by the test
// executable itself, so its registry outlives the module.
class Module {
 public:
  Module();
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool ok() const { return handle_ && getDllInfo_ && getFormatInfo_; }
  const std::string& error() const { return error_; }
  void* handle() const { return handle_; }

  // fmt_GetDllInfo on a host record.
  uint32_t GetDllInfo(void* record) const;
  // GetFormatInfo taken from a successfully filled ModuleInfo (offset 64).
  uint32_t GetFormatInfo(uint32_t index, void* descriptor, void* operations) const;
  // Slot at byte offset off of the operation table of format index (0 DNG,
  // 1 TIFF), as the module filled it.
  const void* Operation(uint32_t index, size_t off) const;
  // GetParameters of format index (descriptor offset 88).
  const void* GetParameters(uint32_t index) const;

  // True when p lies inside the loaded module's image.
  bool Contains(const void* p) const;

 private:
  void* handle_ = nullptr;
  void* getDllInfo_ = nullptr;
  void* getFormatInfo_ = nullptr;
  std::string error_;
};

const char* ModulePath();

}  // namespace abitest
