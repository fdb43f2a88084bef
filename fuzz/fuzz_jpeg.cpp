// The JPEG page codec through the module: arbitrary bytes as the strips or
// tiles of a small JPEG page whose other parts are real, so that the input
// reaches the decoder rather than the tag checks. The first bytes choose the
// page:
//   byte 0: bits 0-2 the layout (0 strips after a real JPEGTables stream,
//           1 strips that are whole streams, 2 tiles after JPEGTables,
//           3 old-style with JPEGInterchangeFormat, 4 old-style assembled from
//           the real tables, 5 old-style tag-32934 strips after a real header,
//           6 JPEGTables taken from the input, 7 as 0 in big-endian order);
//           bits 3-4 the photometric (YCbCr, RGB, grey, CMYK)
//   byte 1: width - 1, byte 2: height - 1, byte 3: chunks (1 to 8)
//   the rest: the chunks' bytes, split evenly.
// Nothing may crash, hang, write outside the locked rows or allocate beyond
// what the input can back. Built against the coverage-instrumented module
// sources (format_tiff_covered):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTIFFMOD_FUZZ=ON -DTIFFMOD_TESTS=OFF -DTIFFMOD_BENCH=OFF
// Seeds: fuzz_jpeg_seeds DIR writes one input per layout from real streams.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/property_list.h"
#include "fuzz_host.h"
#include "fuzz_jpeg_pages.h"
#include "platform/runtime.h"
#include "plugin/operations.h"

using fuzzhost::MemoryStream;
using fuzzhost::Pixels;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file = jpegfuzz::BuildPage(data, size);
  if (file.empty()) return 0;
  MemoryStream stream(file.data(), file.size());
  void* instance = nullptr;
  CreateInstance(0, &instance);
  if (!instance) return 0;
  uint32_t pages = 0;
  GetPageCount(instance, &stream, &pages);
  PropertyList props{};
  HostImage image{};
  image.properties = &props;
  if (pages > 0) {
    GetPageInfoTiff(instance, 0, &stream, &image);
    Pixels pixels;
    if (pixels.Allocate(image)) {
      image.pixelAccess = &pixels;
      OperationList ops{};
      LoadPage(instance, 0, &stream, &image, &ops, nullptr);
      MKfree(ops.elements);
      image.pixelAccess = nullptr;
    }
  }
  while (props.count) RemoveProperty(&props, props.elements[0].key);
  MKfree(props.elements);
  DestroyInstance(instance);
  return 0;
}
