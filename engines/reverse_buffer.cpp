// Bit-order reversal of every byte (FillOrder 2 data), through a 256-entry table.
#include "platform/codec_library.h"

namespace {
struct ReverseTable {
  uint8_t value[256];
  constexpr ReverseTable() : value() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= 0x80 >> b;
      value[i] = static_cast<uint8_t>(r);
    }
  }
};
constexpr ReverseTable kReverse;
}  // namespace

extern "C" void ReverseBuffer(uint8_t* dst, const uint8_t* src, uint64_t n) {
  if (!dst || !src) return;
  for (uint64_t i = 0; i < n; ++i) dst[i] = kReverse.value[src[i]];
}
