// Saves small images with any save options, driven through the host library
// as tiffhost drives the module: the options go into the target's property
// list, the module's save preparation says what the target must hold, the
// host converts the source into it and the module writes the pages from the
// host's row suppliers. The result is then read back as a new file: it must
// be a TIFF with exactly the saved pages, each loading to the pixels that
// were handed over where the compression is lossless, with the texts given.
// A refused combination of options is fine; a mismatch is a finding.
//
// Input: a 16-byte header, then the text bytes, then the pixel bytes (used
// cyclically; none: a ramp).
//   0 image type (see kTypes)        1 compression (see kCompressions)
//   2 flags: 1 predictor, 2 dither, 4 grey palette, 8 thumbnail, 16 2-D fax,
//     32 byte-aligned EOLs, 64 photometric given, 128 resolution given
//   3 JPEG quality  4 Deflate level  5 photometric (0 to 3, or from 192 on x 4096)
//   6-7 resolution
//   8 source pixel kind (1 to 6)  9 width - 1 (1 to 64)  10 height - 1 (1 to 64)
//   11 bits 0-1 pages - 1 (1 to 3); bit 2 text bytes taken as they are
//      (not made printable); bit 3 texts given
//   12-13 which text keys get a text (bit i: SaveTextKeys()[i])
//   14 text length (0 to 63)  15 unused
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_module.h"
#include "host/memory_stream.h"
#include "host/property_list.h"
#include "host/save_preparation.h"

using fuzzmodule::Check;
using fuzzmodule::Fail;

namespace {

constexpr uint32_t kTypes[] = {1, 5, 9, 10, 13, 16, 21, 22, 23, 24, 0 /* the module's default */, 3, 7};
constexpr uint32_t kCompressions[] = {1, 2, 3, 4, 5, 7, 8, 32773, 32946, 32771, 0 /* default */, 6, 34712, 50000};

bool Lossless(uint32_t compression) {
  switch (compression) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
    case 32771:
    case 32773:
    case 32946:
      return true;
    default:
      return false;
  }
}

uint32_t KeyOf(const std::string& name) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
         uint32_t(uint8_t(name[3]));
}

// The colours the target stands for: its BGRA through its table, with red and
// blue put back where the host swapped them for the module.
// A 4-bit grey page (type 5 with the grey palette) stores the indices as grey
// levels, which read back as 16 x index (15 as 240): the indices are what must
// survive, the host's table (16 x i - 1) is only its own view of them.
std::vector<uint8_t> Expected(const host::ImageBuffer& target, const OperationList& ops, bool grey4) {
  std::vector<uint8_t> bgra = host::ToBgra(target);
  if (grey4) {
    for (uint32_t y = 0, at = 0; y < target.height(); ++y)
      for (uint32_t x = 0; x < target.width(); ++x, at += 4) {
        const uint8_t level = uint8_t(16 * (target.Row(y)[x] & 15));
        bgra[at] = bgra[at + 1] = bgra[at + 2] = level;
        bgra[at + 3] = 255;
      }
    return bgra;
  }
  bool swapped = false;
  for (uint64_t i = 0; i < ops.count; ++i)
    if (ops.elements[i].code == host::savecode::kSwapRedBlue) swapped = !swapped;
  if (swapped)
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const host::FormatModule& module = fuzzmodule::Module();
  const uint8_t* h = data;
  const uint8_t flags = h[2];
  host::SaveOptions options;
  const uint32_t type = kTypes[h[0] % std::size(kTypes)];
  const uint32_t compression = kCompressions[h[1] % std::size(kCompressions)];
  if (type) options.imageType = type;
  if (compression) options.compression = compression;
  options.predictor = flags & 1;
  options.dither = flags & 2;
  options.grayPalette = flags & 4;
  options.thumbnail = flags & 8;
  if (flags & 16) options.twoDimensional = 1;
  if (flags & 32) options.byteAlignedEol = 1;
  if (compression == 7) options.quality = h[3];
  if (compression == 8 || compression == 32946) options.level = h[4] % 12;
  if (flags & 64) options.photometric = h[5] < 192 ? h[5] % 4 : uint32_t(h[5]) << 12;
  if (flags & 128) {
    options.dpiX = 1 + h[6] * 7;
    options.dpiY = 1 + h[7] * 5;
  }
  const uint32_t sourceKind = 1 + h[8] % 6;
  const uint32_t width = 1 + h[9] % 64, height = 1 + h[10] % 64;
  const uint32_t pages = 1 + (h[11] & 3);
  const bool rawTexts = h[11] & 4;
  const uint32_t textKeys = (h[11] & 8) ? (uint32_t(h[12]) | uint32_t(h[13]) << 8) : 0;
  const uint32_t textLength = h[14] % 64;
  const uint8_t* rest = data + 16;
  size_t restSize = size - 16;

  const auto& keys = host::SaveTextKeys();
  for (size_t k = 0; k < keys.size(); ++k) {
    if (!(textKeys >> k & 1)) continue;
    std::string text;
    for (uint32_t i = 0; i < textLength && restSize; ++i, ++rest, --restSize)
      text.push_back(rawTexts ? char(*rest) : char(32 + *rest % 95));
    options.texts.emplace_back(keys[k], text);
  }

  // The pages: sources of the chosen kind, each target prepared and converted.
  std::vector<std::unique_ptr<host::ImageBuffer>> targets;
  std::vector<std::vector<uint8_t>> expected;
  for (uint32_t p = 0; p < pages; ++p) {
    host::ImageBuffer source;
    if (rc::IsFailure(source.Allocate(sourceKind, width, height, p % 2 == 1))) return 0;
    if (sourceKind == 2) {
      HostImage* record = source.record();
      record->coloursUsed = 256;
      for (uint32_t i = 0; i < 256; ++i)
        record->colourTable[i] = ColourEntry{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13), 0};
    }
    const uint64_t rowBytes = (uint64_t(width) * host::BitsPerPixel(sourceKind) + 7) / 8;
    size_t at = p * 17;
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = source.Row(y);
      for (uint64_t x = 0; x < rowBytes; ++x, ++at) row[x] = restSize ? rest[at % restSize] : uint8_t(at * 31 + y);
    }
    auto target = std::make_unique<host::ImageBuffer>();
    if (!host::FillSaveProperties(target->properties(), options)) return 0;
    host::SaveOperations ops;
    if (rc::IsFailure(host::PrepareSaveTarget(module, *target, ops))) return 0;
    Check(host::PropertiesWellFormed(target->properties()), "property list broken by save preparation");
    if (rc::IsFailure(host::ConvertForSave(source, *target, ops.list))) return 0;
    expected.push_back(Expected(*target, ops.list, type == 5 && options.grayPalette));
    targets.push_back(std::move(target));
  }

  host::MemoryStream stream;
  {
    std::unique_ptr<host::Document> doc;
    Check(!rc::IsFailure(host::Document::CreateOnStream(module, stream, doc)), "no instance for a new file");
    std::vector<host::ImageBuffer*> images;
    for (auto& t : targets) images.push_back(t.get());
    const ResultCode saved = doc->SavePages(images);
    if (rc::IsFailure(saved)) return 0;
  }

  // Read back as a host opens a file it has not seen.
  std::unique_ptr<host::Document> doc;
  const ResultCode opened = host::Document::OpenStream(module, stream, doc);
  Check(!rc::IsFailure(opened), "saved file not recognised", opened);
  Check(doc->formatIndex() == host::format::kTiff, "saved file not taken as TIFF");
  uint32_t count = 0;
  const ResultCode counted = doc->PageCount(&count);
  Check(!rc::IsFailure(counted), "saved file has no page count", counted);
  Check(count == pages, "page count of the saved file", count, pages);
  for (uint32_t p = 0; p < pages; ++p) {
    host::ImageBuffer image;
    const ResultCode r = fuzzmodule::LoadChecked(*doc, int32_t(p), image);
    if (rc::IsFailure(r) || r != 0) Fail("saved page does not load cleanly", p, r);
    if (image.width() != width || image.height() != height) Fail("saved page has another size", image.width(), width);
    if (Lossless(compression)) {
      const std::vector<uint8_t> back = host::ToBgra(image);
      if (back != expected[p]) {
        size_t i = 0;
        while (i < back.size() && i < expected[p].size() && back[i] == expected[p][i]) ++i;
        std::fprintf(stderr, "fuzz: page %u kind %u, byte %zu of %zu: %d, expected %d\n", p, image.pixelKind(), i,
                     back.size(), i < back.size() ? back[i] : -1, i < expected[p].size() ? expected[p][i] : -1);
        Fail("lossless page came back with other pixels (page, first byte)", p, i);
      }
    }
    for (const auto& [name, text] : options.texts) {
      if (rawTexts || text.empty()) continue;
      const Property* prop = host::FindProperty(image.properties(), KeyOf(name));
      if (!prop) Fail("text not read back", KeyOf(name));
      if (host::TextValueUtf8(*prop) != text) Fail("text read back changed", KeyOf(name));
    }
  }
  return 0;
}
