// A host image for tests: the page record with its property list and a
// pixel access over a plain buffer that refuses rectangles outside the page.
// Fresh pixels hold 0xEE, so that rows the module never wrote show.
#pragma once

#include <cstdint>
#include <vector>

#include "container/property_list.h"
#include "platform/host_abi.h"
#include "platform/runtime.h"

class TestImage : public PixelAccess {
 public:
  HostImage record{};
  PropertyList props{};
  std::vector<uint8_t> pixels;
  uint32_t rowBytes = 0, height = 0;
  TestImage() {
    record.properties = &props;
    record.pixelAccess = this;
  }
  ~TestImage() {
    while (props.count) RemoveProperty(&props, props.elements[0].key);
    MKfree(props.elements);
  }
  void Allocate() {
    rowBytes = (record.width * record.bitCount + 7) / 8;
    height = record.height;
    pixels.assign(size_t(rowBytes) * height, 0xEE);
  }
  int64_t Reserved0() override { return 0; }
  int64_t Reserved1() override { return 0; }
  int64_t Reserved2() override { return 0; }
  int64_t Reserved3() override { return 0; }
  int64_t Reserved4() override { return 0; }
  int64_t Reserved5() override { return 0; }
  int64_t Reserved6() override { return 0; }
  int64_t Reserved7() override { return 0; }
  ResultCode Lock(const PixelRect* r, uint32_t, PixelLock* lock) override {
    if (r->x1 > record.width || r->y1 > height || r->x0 >= r->x1 || r->y0 >= r->y1) return 0x82020001;
    lock->rowStride = int32_t(rowBytes);
    lock->firstRow = pixels.data() + size_t(r->y0) * rowBytes + r->x0 * record.bitCount / 8;
    return 0;
  }
  ResultCode Unlock(PixelLock*) override { return 0; }
};
