/*
 * Loads the built module and reads its tables as raw bytes for the ABI tests. The Module
 * constructor opens the library, looks up fmt_GetDllInfo, and takes the GetFormatInfo pointer from
 * the record that this call fills; the other queries go through these two pointers, so ok() has to
 * be true before they are used. Record supplies pattern-filled buffers for the calls, and the
 * remaining helpers make texts printable and tell where an address lies.
 */
#include "abi_support.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace abitest {

const char* ModulePath() { return TIFFMOD_MODULE_PATH; }

std::u16string Wide(const void* p) {
  if (!p) return u"<null>";
  std::u16string s;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < 4096; ++i) {  // no name of these tables comes near
    char16_t c = At<char16_t>(b, 2 * i);
    if (c == 0) return s;
    s.push_back(c);
  }
  return s + u"<unterminated>";
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(char(c));
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
      out += buf;
    }
  }
  return out;
}

// Rounds up to whole 8-byte words and adds one spare: 72 bytes take 10 words, or 80 bytes. The
// spare is filled too, so Untouched can also look just past the record's end. The size field goes
// in after the fill, which would otherwise overwrite it.
Record::Record(size_t size, uint32_t sizeField) : storage_((size + 7) / 8 + 1), size_(size) {
  std::memset(storage_.data(), kFill, storage_.size() * 8);
  Put(data(), 0, sizeField);
}

bool Record::Untouched(size_t from, size_t to) const {
  for (size_t i = from; i < to; ++i)
    if (data()[i] != kFill) return false;
  return true;
}

bool InReadOnlyMemory(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const size_t dash = range.find('-');
    const uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    // A mapping's upper address is exclusive, so an address equal to hi belongs to a later line.
    // "r--p" and "r-xp" pass, "rw-p" does not.
    if (a >= lo && a < hi) return perms.size() >= 2 && perms[0] == 'r' && perms[1] != 'w';
  }
  return false;
}

Module::Module() {
  handle_ = dlopen(ModulePath(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    error_ = dlerror();
    return;
  }
  getDllInfo_ = dlsym(handle_, "fmt_GetDllInfo");
  if (!getDllInfo_) {
    error_ = "fmt_GetDllInfo not exported";
    return;
  }
  Record info(72, 72);
  if (GetDllInfo(info.data()) != 0) {
    error_ = "fmt_GetDllInfo failed on a 72-byte record";
    // Clearing the pointer makes ok() false, although the library stays open until the destructor
    // closes it.
    getDllInfo_ = nullptr;
    return;
  }
  getFormatInfo_ = const_cast<void*>(Ptr(info.data(), 64));
}

Module::~Module() {
  if (handle_) dlclose(handle_);
}

uint32_t Module::GetDllInfo(void* record) const { return reinterpret_cast<uint32_t (*)(void*)>(getDllInfo_)(record); }

uint32_t Module::GetFormatInfo(uint32_t index, void* descriptor, void* operations) const {
  return reinterpret_cast<uint32_t (*)(uint32_t, void*, void*)>(getFormatInfo_)(index, descriptor, operations);
}

const void* Module::Operation(uint32_t index, size_t off) const {
  Record ops(104, 104);
  // The record lives only for this call; the slot is copied out of it, so the returned pointer
  // does not depend on the record.
  if (GetFormatInfo(index, nullptr, ops.data()) != 0) return nullptr;
  return Ptr(ops.data(), off);
}

const void* Module::GetParameters(uint32_t index) const {
  Record desc(96, 96);
  if (GetFormatInfo(index, desc.data(), nullptr) != 0) return nullptr;
  return Ptr(desc.data(), 88);
}

bool Module::Contains(const void* p) const {
  Dl_info mine{}, theirs{};
  if (!dladdr(getDllInfo_, &mine) || !dladdr(p, &theirs)) return false;
  // Two addresses belong to the same loaded image when dladdr reports the same base for both.
  return mine.dli_fbase == theirs.dli_fbase;
}

}  // namespace abitest
