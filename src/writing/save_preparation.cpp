#include "writing/save_preparation.h"

#include "container/property_list.h"
#include "reading/page_information.h"

namespace {

constexpr uint32_t kDither = FourCC("DITH");
constexpr uint32_t kGray = FourCC("GRAY");
constexpr uint32_t kJpegQuality = FourCC("JQLT");
constexpr uint32_t kLevel = FourCC("CLEV");
constexpr uint32_t kPredictor = FourCC("PRED");

// The option's value; absent ones are stored with their default first
// (*stored becomes false when the list cannot take it).
int32_t Settle(PropertyList* list, uint32_t k, int32_t fallback, bool* stored) {
  int32_t v;
  if (GetIntProperty(list, k, &v)) return v;
  if (!SetIntProperty(list, k, fallback)) *stored = false;
  return fallback;
}

void SetGrey(ColourEntry* e, uint8_t level) { *e = ColourEntry{level, level, level, 0}; }

}  // namespace

ResultCode Prepare(const void*, HostImage* target, OperationList* operations) {
  if (!target || !target->properties || !operations) return rc::kInvalidArgument;
  PropertyList* props = target->properties;
  // Options and follow-ups that cannot be stored fail the preparation: the
  // host would convert or save the image other than asked.
  bool stored = true;
  const int32_t type = Settle(props, key::kImageType, 16, &stored);
  const bool dither = Settle(props, kDither, 0, &stored) != 0;
  const int32_t compression = Settle(props, key::kCompression, 1, &stored);

  switch (type) {
    case 1: {
      target->pixelKind = pixelkind::kBilevel;
      target->bitCount = 1;
      target->coloursUsed = 2;
      // WhiteIsZero: index 0 is white; BlackIsZero: index 0 is black. The
      // option's low 16 bits, as the page's tags read it.
      const bool whiteIsZero = uint16_t(Settle(props, key::kPhotometric, 0, &stored)) == 0;
      SetGrey(&target->colourTable[0], whiteIsZero ? 255 : 0);
      SetGrey(&target->colourTable[1], whiteIsZero ? 0 : 255);
      stored &= 0 != AppendOperation(operations, followup::kMapToColourTable, 0);
      RemoveProperty(props, kPredictor);
      break;
    }
    case 5:
      target->pixelKind = pixelkind::kPalette8;
      target->bitCount = 8;
      target->coloursUsed = 16;
      if (Settle(props, kGray, 0, &stored) != 0) {
        // 0, 15, 31, ..., 239: the host's grey steps for 4-bit images.
        SetGrey(&target->colourTable[0], 0);
        for (int i = 1; i < 16; ++i) SetGrey(&target->colourTable[i], uint8_t(16 * i - 1));
        stored &= 0 != AppendOperation(operations, followup::kMapToColourTable, 0);
      }
      break;
    case 9:
      target->pixelKind = pixelkind::kPalette8;
      target->bitCount = 8;
      target->coloursUsed = 16;
      break;
    case 10:
      target->pixelKind = pixelkind::kGray8;
      target->bitCount = 8;
      target->coloursUsed = 256;
      break;
    case 13:
      target->pixelKind = pixelkind::kGrayAlpha;
      target->bitCount = 16;
      target->coloursUsed = 256;
      break;
    case 16:
      target->pixelKind = pixelkind::kBgr;
      target->bitCount = 24;
      target->coloursUsed = 0;
      if (compression != 7) stored &= 0 != AppendOperation(operations, followup::kSwapRedBlue, 0);
      break;
    case 21:
    case 22:
    case 23:
    case 24:
      target->pixelKind = pixelkind::kBgra;
      target->bitCount = 32;
      target->coloursUsed = 0;
      if (compression != 7) stored &= 0 != AppendOperation(operations, followup::kSwapRedBlue, 0);
      break;
    default:
      break;  // the image is left as it is
  }
  if (type <= 9 && dither) stored &= 0 != AppendOperation(operations, followup::kDither, 1);

  switch (compression) {
    case 7:
      Settle(props, kJpegQuality, 75, &stored);
      RemoveProperty(props, kPredictor);
      break;
    case 8:
    case 32946:
      Settle(props, kLevel, 7, &stored);
      break;
    case 5:
      break;
    default:
      RemoveProperty(props, kPredictor);
      break;
  }
  return stored ? rc::kOk : rc::kOutOfMemory;
}
