// A page for InsertPages in the editing tests: one 8x8 true-colour host image
// whose every sample is kSample, with its row supplier.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/host_abi.h"
#include "platform/runtime.h"

template <uint8_t kSample>
struct SolidPage {
  PropertyList properties{};
  HostImage image{};
  HostImage* images[1] = {&image};
  RowSupplier suppliers[1] = {[](uint8_t* row, uint64_t) {
    std::memset(row, kSample, 8 * 3);
    return 0;
  }};
  uint64_t data[1] = {0};
  SolidPage() {
    image.pixelKind = 5;
    image.properties = &properties;
    image.headerSize = 40;
    image.width = 8;
    image.height = 8;
    image.planes = 1;
    image.bitCount = 24;
  }
  ~SolidPage() { MKfree(properties.elements); }
  SolidPage(const SolidPage&) = delete;
  SolidPage& operator=(const SolidPage&) = delete;
};
