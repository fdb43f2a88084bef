// Reads any bytes as a file: identification, page count and the description
// of every page. Nothing may crash, hang or allocate beyond what the input
// can back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/property_list.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"
#include "plugin/operations.h"

namespace {

class MemoryStream : public HostStream {
 public:
  MemoryStream(const uint8_t* d, size_t n) : data_(d), size_(n) {}
  int64_t Reserved0() override { return 0; }
  int64_t Position() override { return int64_t(pos_); }
  int64_t Reserved1() override { return 0; }
  int64_t Size() override { return int64_t(size_); }
  int64_t Reserved2() override { return 0; }
  int64_t Seek(uint32_t origin, int64_t offset) override {
    int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos_) : int64_t(size_);
    int64_t t = base + offset;
    if (t < 0 || uint64_t(t) > size_) return StreamFailure(0x820203EB);
    pos_ = uint64_t(t);
    return t;
  }
  int64_t Read(void* b, uint32_t n) override {
    if (pos_ + n > size_) return StreamFailure(rc::kStreamShortRead, uint32_t(size_ - pos_));
    std::memcpy(b, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, uint32_t) override { return StreamFailure(0x820203EC); }
  int64_t ReadAt(void* b, uint32_t n, uint32_t, int64_t off) override {
    if (off < 0 || uint64_t(off) > size_) return StreamFailure(rc::kStreamShortRead, 0);
    uint64_t avail = size_ - uint64_t(off);
    if (avail < n) return StreamFailure(rc::kStreamShortRead, uint32_t(avail));
    std::memcpy(b, data_ + off, n);
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryStream stream(data, size);
  ProbeTiff(&stream);
  ProbeDng(&stream);
  void* instance = nullptr;
  CreateInstance(0, &instance);
  if (!instance) return 0;
  uint32_t pages = 0;
  GetPageCount(instance, &stream, &pages);
  PropertyList props{};
  HostImage image{};
  image.properties = &props;
  for (uint32_t i = 0; i < pages && i < 64; ++i) {
    GetPageInfoTiff(instance, int32_t(i), &stream, &image);
    while (props.count) RemoveProperty(&props, props.elements[0].key);
  }
  MKfree(props.elements);
  DestroyInstance(instance);
  return 0;
}
