// Page description: the image parameters cached in a directory, and the
// filling of a host page record (pixel kind, size, colour table, properties).
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

struct TiffDirectory;
struct TiffDocument;

// Property keys of page information and save options.
namespace key {
constexpr uint32_t kFormat = FourCC("FMT ");
constexpr uint32_t kImageType = FourCC("ITYP");
constexpr uint32_t kCompression = FourCC("COMP");
constexpr uint32_t kPhotometric = FourCC("PHOT");
constexpr uint32_t kDpiX = FourCC("DPIX");
constexpr uint32_t kDpiY = FourCC("DPIY");
constexpr uint32_t kBitsPerPixel = FourCC("BPP ");
constexpr uint32_t kBitsPerSample = FourCC("BPS ");
constexpr uint32_t kThumbnail = FourCC("THUM");
constexpr uint32_t kTitle = FourCC("TX00");
constexpr uint32_t kAuthor = FourCC("TX01");
constexpr uint32_t kDescription = FourCC("TX02");
constexpr uint32_t kCopyright = FourCC("TX03");
constexpr uint32_t kCreationTime = FourCC("TX04");
constexpr uint32_t kSoftware = FourCC("TX05");
constexpr uint32_t kHostComputer = FourCC("TT01");
constexpr uint32_t kMake = FourCC("TT02");
constexpr uint32_t kModel = FourCC("TT03");
constexpr uint32_t kLigValue = 0x4C494701;  // "LIG" and 1
constexpr uint32_t kLigCount = 0x4C494702;  // "LIG" and 2
}  // namespace key

// The nine text tags with the keys that carry them.
struct TextTag {
  uint16_t tag;
  uint32_t key;
};
extern const TextTag kTextTags[9];

// Fills the directory's image parameters from its loaded entries.
ResultCode LoadImageParameters(TiffDirectory* dir);
// The page information behind GetPageInfo: finds the page and fills the record.
ResultCode DescribePage(TiffDocument* doc, int32_t page, HostImage* image);
// Loads the parameters when needed, then fills the record and its properties.
ResultCode FillPageInformation(TiffDirectory* dir, HostImage* image);
