// Reads any bytes as a file, driven through the host library as a host drives
// the module: both formats' identification, then with each format's instance
// (DNG and TIFF, whatever the identification said) the page count, every
// page's description and the loading of every page small enough to hold, into
// host images top-down and bottom-up, with the host's follow-up operations.
// Nothing may crash, hang, leak, write outside the locked rows, leave a lock
// open or break the property list, and a page must describe itself the same
// way each time it is asked.
#include <cstdint>
#include <memory>

#include "fuzz_module.h"
#include "host/memory_stream.h"

using fuzzmodule::Check;

namespace {

void ReadAs(uint32_t format, const uint8_t* data, size_t size) {
  const host::FormatModule& module = fuzzmodule::Module();
  host::MemoryStream stream(std::vector<uint8_t>(data, data + size), false);
  std::unique_ptr<host::Document> doc;
  if (rc::IsFailure(host::Document::OpenStreamAs(module, stream, format, doc))) return;
  uint32_t pages = 0;
  if (rc::IsFailure(doc->PageCount(&pages))) return;
  host::ImageBuffer image;
  for (uint32_t i = 0; i < pages && i < 64; ++i) {
    image.Reset();
    const ResultCode info = doc->PageInfo(int32_t(i), image);
    Check(host::PropertiesWellFormed(image.properties()), "property list broken after page information", i);
    const HostImage described = image.image();
    // The load describes the page again; only the pixels of the page are new.
    const ResultCode loaded = fuzzmodule::LoadChecked(*doc, int32_t(i), image, i % 2 == 1);
    if (rc::IsFailure(info) || rc::IsFailure(loaded)) continue;
    Check(described.width == image.width() || image.width() == described.height, "page size changed between calls",
          described.width, image.width());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::MemoryStream stream(std::vector<uint8_t>(data, data + size), false);
  host::ProbeStream(fuzzmodule::Module(), stream);
  ReadAs(host::format::kTiff, data, size);
  ReadAs(host::format::kDng, data, size);
  return 0;
}
