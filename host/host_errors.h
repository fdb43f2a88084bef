// The host's own result codes (facility 2) and the text of any result code.
// Stream failures carry these codes in the high 32 bits of a stream result.
#pragma once

#include <string>

#include "platform/host_abi.h"

namespace host {

constexpr uint32_t kHostFacility = 2;

namespace err {
// Streams.
constexpr ResultCode kSeekOutOfRange = 0x820203E9;
constexpr ResultCode kShortRead = rc::kStreamShortRead;  // 0x820203EA: fewer bytes available
constexpr ResultCode kReadOnly = 0x820203EB;
constexpr ResultCode kReadError = 0x820203EC;
constexpr ResultCode kWriteError = 0x820203ED;
constexpr ResultCode kOpenFailed = 0x820203EE;
constexpr ResultCode kInjectedFault = 0x820203EF;
constexpr ResultCode kUnsupported = 0x820203F0;
constexpr ResultCode kStreamTooLarge = 0x820203F1;
constexpr ResultCode kBadOrigin = 0x820203F2;
// Host.
constexpr ResultCode kOutOfMemory = 0x820207D1;
constexpr ResultCode kModuleNotFound = 0x820207D2;
constexpr ResultCode kModuleLoadFailed = 0x820207D3;
constexpr ResultCode kModuleNoEntry = 0x820207D4;
constexpr ResultCode kModuleIncompatible = 0x820207D5;
constexpr ResultCode kNotTiffOrDng = 0x820207D6;
constexpr ResultCode kNoInstance = 0x820207D7;
constexpr ResultCode kOperationMissing = 0x820207D8;
constexpr ResultCode kRectOutsideImage = 0x820207D9;
constexpr ResultCode kBadImageDescription = 0x820207DA;
constexpr ResultCode kNoPixels = 0x820207DB;
constexpr ResultCode kImageTooLarge = 0x820207DC;
constexpr ResultCode kImageWriteFailed = 0x820207DD;
constexpr ResultCode kCannotWriteKind = 0x820207DE;
constexpr ResultCode kImageReadFailed = 0x820207DF;
constexpr ResultCode kCannotSaveType = 0x820207E0;
constexpr ResultCode kNoMoreRows = 0x820207E1;
constexpr ResultCode kRowsWrittenOut = 0x820207EA;
}  // namespace err

// Registers the texts of the codes above with the runtime's registry under
// facility 2; idempotent. Everything that can produce these codes calls it.
void RegisterHostErrorTexts();

// "0x82662711 (FormatTiff: TIFF Directory Corrupted)"; the registered text and
// facility name when there are any. Where the module registers no text for one
// of its codes, the host's own description stands in ("0x82660013 (FormatTiff:
// sample layout not supported)"); a warning of the module gets it after the
// registered text. Codes nobody describes stay bare.
std::string DescribeResult(ResultCode code);

// The host's short description of one of the module's documented codes, or
// null.
const char* HostDescription(ResultCode code);

// "0x82662711" with eight hex digits.
std::string HexCode(ResultCode code);

}  // namespace host
