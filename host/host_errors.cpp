#include "host/host_errors.h"

#include <cstdio>
#include <mutex>

#include "platform/runtime.h"

namespace host {
namespace {

// The registry keeps the table's address: it must live as long as the process.
const DS_ECodeDescription kHostErrorTexts[] = {
    {err::kSeekOutOfRange & 0xFFFF, "Stream position out of range"},
    {err::kShortRead & 0xFFFF, "Fewer bytes available than requested"},
    {err::kReadOnly & 0xFFFF, "Stream is read-only"},
    {err::kReadError & 0xFFFF, "Stream read error"},
    {err::kWriteError & 0xFFFF, "Stream write error"},
    {err::kOpenFailed & 0xFFFF, "File cannot be opened"},
    {err::kInjectedFault & 0xFFFF, "Injected stream fault"},
    {err::kUnsupported & 0xFFFF, "Stream operation not supported"},
    {err::kStreamTooLarge & 0xFFFF, "Stream would grow too large"},
    {err::kBadOrigin & 0xFFFF, "Invalid seek origin"},
    {err::kOutOfMemory & 0xFFFF, "Host out of memory"},
    {err::kModuleNotFound & 0xFFFF, "Format module not found"},
    {err::kModuleLoadFailed & 0xFFFF, "Format module cannot be loaded"},
    {err::kModuleNoEntry & 0xFFFF, "Format module has no fmt_GetDllInfo"},
    {err::kModuleIncompatible & 0xFFFF, "Format module is incompatible"},
    {err::kNotTiffOrDng & 0xFFFF, "Not a TIFF or DNG file"},
    {err::kNoInstance & 0xFFFF, "Format module created no instance"},
    {err::kOperationMissing & 0xFFFF, "Operation not offered by the format"},
    {err::kRectOutsideImage & 0xFFFF, "Pixel rectangle outside the image"},
    {err::kBadImageDescription & 0xFFFF, "Image description unusable"},
    {err::kNoPixels & 0xFFFF, "Image has no pixel memory"},
    {err::kImageTooLarge & 0xFFFF, "Image larger than the host's pixel memory limit"},
    {err::kImageWriteFailed & 0xFFFF, "Image file cannot be written"},
    {err::kCannotWriteKind & 0xFFFF, "Pixel kind cannot be written to this file type"},
    {err::kImageReadFailed & 0xFFFF, "Image file cannot be read"},
    {err::kCannotSaveType & 0xFFFF, "The module gave no pixel format the host can deliver for this image type"},
    {err::kNoMoreRows & 0xFFFF, "Row asked for beyond the last row of the image"},
};

}  // namespace

void RegisterHostErrorTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterFacilityErrorInfo(kHostFacility, kHostErrorTexts, sizeof(kHostErrorTexts) / sizeof(kHostErrorTexts[0]),
                              "TiffHost");
  });
}

std::string HexCode(ResultCode code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", code);
  return buffer;
}

std::string DescribeResult(ResultCode code) {
  RegisterHostErrorTexts();
  std::string out = HexCode(code);
  if (code == 0) return out;
  const char* text = LookupErrorText(code);
  const char* facility = LookupFacilityName((code >> 16) & 0xFF);
  if (text || facility) {
    out += " (";
    if (facility) out += facility;
    if (facility && text) out += ": ";
    if (text) out += text;
    out += ")";
  }
  return out;
}

}  // namespace host
