// The reference host's PNG, PNM and PAM readers over any bytes: an image or a
// clear refusal, never a crash or a read outside the input.
#include <cstddef>
#include <cstdint>

#include "host/image_buffer.h"
#include "host/image_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::ImageBuffer image;
  host::ReadImageBytes(data, size, image);
  return 0;
}
