// A directory as the decoding loop sees it after the page parameters are
// loaded: fields set directly, entries through SetEntry, out-of-line values
// in a memory stream attached to its document.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../container/test_support.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "container/tiff_entry.h"
#include "platform/runtime.h"

struct TestPage {
  VectorStream stream;
  TiffDocument* doc;
  TiffDirectory* dir;

  explicit TestPage(bool bigEndian = false, bool reading = true) {
    doc = CreateDocument(0);
    doc->header.byteOrder = bigEndian ? kByteOrderBig : kByteOrderLittle;
    doc->header.magic = kTiffMagic;
    doc->stream = &stream;
    dir = CreateDirectory(doc, nullptr);
    dir->ifdOffset = reading ? 8 : 0;
  }
  ~TestPage() {
    DestroyDirectory(dir);
    DestroyDocument(doc);
  }
  TestPage(const TestPage&) = delete;
  TestPage& operator=(const TestPage&) = delete;

  // bitsPerPixel 0 means every sample has bitsPerSample bits.
  void Layout(uint16_t photometric, uint16_t bps, uint16_t spp, uint16_t alpha = 0, uint16_t planar = 1,
              uint16_t bitsPerPixel = 0) {
    dir->photometric = photometric;
    dir->bitsPerSample = bps;
    dir->samplesPerPixel = spp;
    dir->alphaIndex = alpha;
    dir->planarConfig = planar;
    dir->bitsPerPixel = bitsPerPixel ? bitsPerPixel : static_cast<uint16_t>(bps * spp);
  }
  TiffEntry* Tag(uint16_t tag, uint32_t value, uint16_t type = fieldtype::kShort) {
    return SetEntry(&dir->entries, tag, value, type);
  }
  // Two SHORT values held in the entry (host order once loaded).
  void TwoShorts(uint16_t tag, uint16_t first, uint16_t second) {
    TiffEntry* e = Tag(tag, 0);
    e->count = 2;
    std::memcpy(e->value, &first, 2);
    std::memcpy(e->value + 2, &second, 2);
  }
  // RATIONAL values stored in the stream in the file's byte order.
  void Rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
    if (stream.data.size() < 16) stream.data.resize(16, 0);
    const uint32_t at = static_cast<uint32_t>(stream.data.size());
    for (auto [num, den] : values) {
      Put32(num);
      Put32(den);
    }
    TiffEntry* e = Tag(tag, at, fieldtype::kRational);
    e->count = static_cast<uint32_t>(values.size());
  }

 private:
  void Put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      const int shift = doc->IsBigEndian() ? 24 - 8 * i : 8 * i;
      stream.data.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
};

inline uint64_t LiveBlocks() {
  MKStats s;
  MKGetStats(&s);
  return s.liveBlocks;
}

using Bytes = std::vector<uint8_t>;
