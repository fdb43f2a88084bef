/*
 * Supplies the texts behind result codes and turns a code into one line for messages. The host's
 * own texts go into the runtime's registry under the host facility, while descriptions of the
 * module's codes stay in a local table searched by HostDescription. DescribeResult joins both
 * sources with the facility name, and registers the host texts first so that it works at any time
 * in the program. The registry table is keyed by the low 16 bits of a code, the local one by the
 * whole code.
 */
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
    {err::kRowsWrittenOut & 0xFFFF, "Rows asked for were already written out"},
};

// What the host says of the module's codes where the module registers no text
// (it registers texts only for its 0x2710 .. 0x271b family). The warnings
// share their numbers with failures of that family, whose texts say what
// failed rather than what was kept, so they get a description too.
struct ModuleCodeDescription {
  // Pairs a complete result code with its text. Severity and facility take part in the match, so a
  // warning and a failure with the same low 16 bits remain distinct entries.
  ResultCode code;
  const char* text;
};
const ModuleCodeDescription kModuleCodeDescriptions[] = {
    {rc::kInvalidArgument, "invalid argument or empty page range"},
    {rc::kNotTiffHeader, "the file has no TIFF header to rewrite"},
    {rc::kPageOutOfRange, "page index out of range"},
    {rc::kUnsupportedCompression, "compression not supported"},
    {rc::kBadFormatIndex, "format index out of range"},
    {rc::kNotFound, "directory or tag value not found"},
    {rc::kUnsupportedLayout, "sample layout not supported"},
    {rc::kCancelled, "cancelled"},
    {rc::kRecordTooSmall, "record too small, or a table the data needs is missing"},
    {rc::kOutOfMemory, "out of memory"},
    {rc::kNotSetUp, "processing step not set up"},
    {rc::kWarnNextBeyondEnd, "the next directory lies beyond the end of the file; the pages before it are kept"},
    {rc::kWarnDirectoryCorrupted, "directory chain or strip locations corrupt; what could be read is kept"},
    {rc::kWarnPaletteCorrupted, "colour map missing or unreadable"},
    {rc::kWarnNoImageData, "the page has no image data"},
    {rc::kWarnDataEndedEarly, "compressed data ended early; the rest of the page is left blank"},
    {rc::kWarnSubDirectoryCorrupted, "a corrupt sub-directory chain was dropped"},
};

}  // namespace

// Returns null for a code without an entry, which callers have to test for. The text is a string
// literal, so the pointer stays valid and must not be freed.
const char* HostDescription(ResultCode code) {
  for (const ModuleCodeDescription& d : kModuleCodeDescriptions)
    if (d.code == code) return d.text;
  return nullptr;
}

// Can be called repeatedly and from several threads: call_once lets one caller register and makes
// the others wait until it has finished. That is why entry points such as FileStream::Open simply
// call it first.
void RegisterHostErrorTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterFacilityErrorInfo(kHostFacility, kHostErrorTexts, sizeof(kHostErrorTexts) / sizeof(kHostErrorTexts[0]),
                              "TiffHost");
  });
}

std::string HexCode(ResultCode code) {
  // Ten characters and the terminator are needed for a 32-bit code, so 16 bytes are enough.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", code);
  return buffer;
}

std::string DescribeResult(ResultCode code) {
  RegisterHostErrorTexts();
  std::string out = HexCode(code);
  // Zero is plain success and is shown as 0x00000000 with nothing after it.
  if (code == 0) return out;
  // The facility is taken from bits 16 to 23: a code of 0x80070005 would ask for facility 7.
  const char* facility = LookupFacilityName((code >> 16) & 0xFF);
  std::string text;
  if (const char* registered = LookupErrorText(code)) text = registered;
  // The two highest bits give the severity, and 01 marks a warning. 0x40000001 >> 30 is 1, whereas
  // a failure such as 0x80000001 gives 2.
  const bool warning = (code >> 30) == 1;
  // The host's description fills in when nothing is registered. For a warning it is also added
  // after a registered text, separated by a semicolon, because that text may describe the failure
  // with the same number.
  if (const char* own = HostDescription(code); own && (text.empty() || warning))
    text += text.empty() ? own : std::string("; ") + own;
  // Either part may be missing, so the brackets hold "facility: text", the facility alone or the
  // text alone. With neither, the bare hexadecimal code is returned.
  if (!text.empty() || facility) {
    out += " (";
    if (facility) out += facility;
    if (facility && !text.empty()) out += ": ";
    out += text;
    out += ")";
  }
  return out;
}

}  // namespace host
