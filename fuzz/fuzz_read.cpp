// Reads any bytes as a file: identification, page count, the description of
// every page and the loading of every page small enough to hold. Nothing may
// crash, hang, write outside the locked rows or allocate beyond what the
// input can back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/property_list.h"
#include "container/tiff_document.h"
#include "fuzz_host.h"
#include "platform/runtime.h"
#include "plugin/operations.h"

using fuzzhost::MemoryStream;
using fuzzhost::Pixels;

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
    Pixels pixels;
    if (pixels.Allocate(image)) {
      image.pixelAccess = &pixels;
      OperationList ops{};
      LoadPage(instance, int32_t(i), &stream, &image, &ops, nullptr);
      MKfree(ops.elements);
      image.pixelAccess = nullptr;
    }
    while (props.count) RemoveProperty(&props, props.elements[0].key);
  }
  MKfree(props.elements);
  DestroyInstance(instance);
  return 0;
}
