/*
 * Changes a decoded image in place according to a list of operation codes. ApplyFollowUp carries
 * out one code on the whole image, and RunFollowUps walks a list, reports progress and either
 * calls it or folds the operation into DeferredOps flags. Swap, invert, mirror and flip work
 * within the existing pixel memory, while a quarter turn builds a second buffer and then gives its
 * pixels to the image. LikelyDeferredOps and AllDeferrable help a caller that wants to write rows
 * before the final list has been carried out. The helpers for rows and pixels expect a non-empty
 * image, which ApplyFollowUp checks before it calls them.
 */
#include "host/followups.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/host_errors.h"
#include "host/property_list.h"

namespace host {
namespace {

// Bytes of one pixel; 0 for bilevel, which works on bits.
uint32_t PixelSize(uint32_t kind) { return kind == pixelkind::kBilevel ? 0 : BitsPerPixel(kind) / 8; }

// Bytes of a bilevel row that hold pixels, and the mask of the last one's
// pixel bits (padding bits of a row are kept 0).
uint32_t BitRowBytes(uint32_t width) { return (width + 7) / 8; }
// For a width of 10 the last byte holds 2 pixels, and 0xFF << 6 cut to eight bits gives 0xC0; a
// width divisible by 8 has no padding and keeps the full mask.
uint8_t LastByteMask(uint32_t width) { return width % 8 ? uint8_t(0xFF << (8 - width % 8)) : uint8_t(0xFF); }

// The leftmost pixel is the highest bit of a byte, so pixel 10 is bit 5 of row[1].
inline bool GetBit(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
// Can turn a bit on but not off, so a row built with it has to start out cleared.
inline void SetBit(uint8_t* row, uint32_t x) { row[x >> 3] |= uint8_t(0x80 >> (x & 7)); }

struct BitReverseTable {
  uint8_t v[256];
  constexpr BitReverseTable() : v{} {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
      v[i] = static_cast<uint8_t>(r);
    }
  }
};
// Built at compile time. Entry 0x13 (00010011) holds 0xC8 (11001000).
constexpr BitReverseTable kBitReverse;

void SwapRedBlue(ImageBuffer& image) {
  uint32_t size = PixelSize(image.pixelKind());
  if (image.pixelKind() != pixelkind::kBgr && image.pixelKind() != pixelkind::kBgra) return;  // no red or blue
  for (uint32_t y = 0; y < image.height(); ++y) {
    uint8_t* p = image.Row(y);
    // The step is the full pixel size, so with four bytes per pixel the last one is passed over
    // and alpha stays as it is.
    for (uint32_t x = 0; x < image.width(); ++x, p += size) std::swap(p[0], p[2]);
  }
}

void Invert(ImageBuffer& image) {
  const uint32_t kind = image.pixelKind(), width = image.width();
  // This has to come before the row loop: inverting the indices as well would pick different table
  // entries instead of inverted colours.
  if (kind == pixelkind::kPalette8) {
    // The colours live in the table; the indices stay.
    for (ColourEntry& e : image.record()->colourTable) {
      e.blue = uint8_t(255 - e.blue);
      e.green = uint8_t(255 - e.green);
      e.red = uint8_t(255 - e.red);
    }
    return;
  }
  for (uint32_t y = 0; y < image.height(); ++y) {
    uint8_t* p = image.Row(y);
    switch (kind) {
      case pixelkind::kBilevel: {
        uint32_t n = BitRowBytes(width);
        for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(~p[i]);
        // The complement also turned the padding bits to 1, and this clears them again. With width
        // 10 a last byte of 0x40 becomes 0xBF and then 0x80.
        p[n - 1] &= LastByteMask(width);
        break;
      }
      case pixelkind::kGray8:
        for (uint32_t x = 0; x < width; ++x) p[x] = uint8_t(255 - p[x]);
        break;
      case pixelkind::kGrayAlpha:  // grey only, alpha stays
        for (uint32_t x = 0; x < width; ++x) p[2 * x] = uint8_t(255 - p[2 * x]);
        break;
      case pixelkind::kBgr:
        // The index is 64 bits wide because three times a 32-bit width can exceed 32 bits.
        for (uint64_t i = 0; i < uint64_t(width) * 3; ++i) p[i] = uint8_t(255 - p[i]);
        break;
      case pixelkind::kBgra:
        for (uint32_t x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c) p[4 * x + c] = uint8_t(255 - p[4 * x + c]);
        break;
      default:
        return;
    }
  }
}

}  // namespace

// Reversing the bits of every byte and the byte order puts pixel x at
// 8n-1-x; shifting the row left by the padding then puts it at width-1-x.
void MirrorBits(uint8_t* p, uint32_t width) {
  const uint32_t n = BitRowBytes(width);
  std::reverse(p, p + n);
  for (uint32_t i = 0; i < n; ++i) p[i] = kBitReverse.v[p[i]];
  // For width 10 with just pixel 0 set, the bytes 80 00 become 00 01 after both reversals;
  // shifting left by 6 gives 00 40, which is pixel 9. The old padding now sits in front and is
  // shifted out, with zeros entering at the end.
  const uint32_t shift = n * 8 - width;
  if (shift) {
    // Goes from left to right so that p[i + 1] is read before it is itself shifted.
    for (uint32_t i = 0; i + 1 < n; ++i) p[i] = uint8_t((p[i] << shift) | (p[i + 1] >> (8 - shift)));
    p[n - 1] = uint8_t(p[n - 1] << shift);
  }
}

namespace {

// Swaps whole pixels from both ends towards the middle, keeping the byte order inside each pixel.
// Width 5 swaps 0 with 4 and 1 with 3 and leaves 2 alone. Width must be at least 1, since width -
// 1 is unsigned.
template <uint32_t Size>
void MirrorRow(uint8_t* p, uint32_t width) {
  uint8_t* a = p;
  uint8_t* b = p + uint64_t(width - 1) * Size;
  for (; a < b; a += Size, b -= Size) {
    uint8_t t[Size];
    std::memcpy(t, a, Size);
    std::memcpy(a, b, Size);
    std::memcpy(b, t, Size);
  }
}

void Mirror(ImageBuffer& image) {
  const uint32_t width = image.width();
  for (uint32_t y = 0; y < image.height(); ++y) {
    uint8_t* p = image.Row(y);
    switch (PixelSize(image.pixelKind())) {
      case 0:
        MirrorBits(p, width);
        break;
      case 1:
        MirrorRow<1>(p, width);
        break;
      case 2:
        MirrorRow<2>(p, width);
        break;
      case 3:
        MirrorRow<3>(p, width);
        break;
      case 4:
        MirrorRow<4>(p, width);
        break;
    }
  }
}

// Swaps rows from the outside in, and the middle row of an odd height stays put. There must be at
// least one row, or height - 1 would wrap around.
void Flip(ImageBuffer& image) {
  const uint64_t bytes = image.rowBytes();
  for (uint32_t a = 0, b = image.height() - 1; a < b; ++a, --b)
    std::swap_ranges(image.Row(a), image.Row(a) + bytes, image.Row(b));
}

// Quarter turns: the source is W x H, the target H x W.
//   clockwise:         source (x, y) lands at (H-1-y, x)
//   counter-clockwise: source (x, y) lands at (y, W-1-x)
// The target is walked in blocks so that source rows stay in cache.
constexpr uint32_t kBlock = 64;

// Size is a template argument so that each memcpy has a fixed length. In a 3 x 2 source turned
// clockwise, target (1, 0) is read from source (0, 0), because h - 1 - tx is 0.
template <uint32_t Size>
void TurnBytes(const ImageBuffer& src, ImageBuffer& dst, bool clockwise) {
  const uint32_t w = src.width(), h = src.height();  // target is h x w
  for (uint32_t ty0 = 0; ty0 < w; ty0 += kBlock) {
    const uint32_t ty1 = std::min(w, ty0 + kBlock);
    for (uint32_t tx0 = 0; tx0 < h; tx0 += kBlock) {
      const uint32_t tx1 = std::min(h, tx0 + kBlock);
      for (uint32_t ty = ty0; ty < ty1; ++ty) {
        uint8_t* out = dst.Row(ty) + uint64_t(tx0) * Size;
        // Target (tx, ty) comes from source (ty, h-1-tx) clockwise and from
        // (w-1-ty, tx) counter-clockwise.
        const uint64_t column = uint64_t(clockwise ? ty : w - 1 - ty) * Size;
        for (uint32_t tx = tx0; tx < tx1; ++tx, out += Size)
          std::memcpy(out, src.Row(clockwise ? h - 1 - tx : tx) + column, Size);
      }
    }
  }
}

// The same walk as TurnBytes, bit by bit. Set pixels are the ones written, so dst must come in
// with its rows zeroed.
void TurnBits(const ImageBuffer& src, ImageBuffer& dst, bool clockwise) {
  const uint32_t w = src.width(), h = src.height();
  for (uint32_t ty0 = 0; ty0 < w; ty0 += kBlock) {
    const uint32_t ty1 = std::min(w, ty0 + kBlock);
    for (uint32_t tx0 = 0; tx0 < h; tx0 += kBlock) {
      const uint32_t tx1 = std::min(h, tx0 + kBlock);
      for (uint32_t ty = ty0; ty < ty1; ++ty) {
        uint8_t* out = dst.Row(ty);
        const uint32_t column = clockwise ? ty : w - 1 - ty;
        for (uint32_t tx = tx0; tx < tx1; ++tx)
          if (GetBit(src.Row(clockwise ? h - 1 - tx : tx), column)) SetBit(out, tx);
      }
    }
  }
}

ResultCode QuarterTurn(ImageBuffer& image, bool clockwise, uint64_t maxPixelBytes) {
  const uint32_t kind = image.pixelKind();
  // The size is computed for the swapped dimensions, as rows padded to whole bytes can change the
  // total: 1 x 8 bilevel pixels need eight row bytes, 8 x 1 just one. Testing before the
  // allocation keeps an oversized turn from claiming memory.
  if (ImageBuffer::PixelBytes(kind, image.height(), image.width()) > maxPixelBytes) return err::kImageTooLarge;
  ImageBuffer turned;
  ResultCode r = turned.Allocate(kind, image.height(), image.width(), image.bottomUp());
  if (rc::IsFailure(r)) return r;
  switch (PixelSize(kind)) {
    case 0:
      TurnBits(image, turned, clockwise);
      break;
    case 1:
      TurnBytes<1>(image, turned, clockwise);
      break;
    case 2:
      TurnBytes<2>(image, turned, clockwise);
      break;
    case 3:
      TurnBytes<3>(image, turned, clockwise);
      break;
    case 4:
      TurnBytes<4>(image, turned, clockwise);
      break;
  }
  // Until here the source image has not been modified, so both failures above leave it whole.
  // Source and target are in memory together up to this point.
  image.TakePixels(turned);
  return rc::kOk;
}

}  // namespace

ResultCode ApplyFollowUp(ImageBuffer& image, uint32_t code, bool* known, uint64_t maxPixelBytes) {
  if (known) *known = true;
  // A failure here still reports the code as known, since the codes have not been looked at yet.
  if (!image.hasPixels() || BitsPerPixel(image.pixelKind()) == 0) return err::kNoPixels;
  switch (code) {
    case followup::kSwapRedBlue:
      SwapRedBlue(image);
      return rc::kOk;
    case followup::kInvert:
      Invert(image);
      return rc::kOk;
    case followup::kMirror:
      Mirror(image);
      return rc::kOk;
    case followup::kFlip:
      Flip(image);
      return rc::kOk;
    // Flip and mirror together move (x, y) to (W-1-x, H-1-y), which is a half turn without a
    // second buffer.
    case followup::kRotate180:
      Flip(image);
      Mirror(image);
      return rc::kOk;
    case followup::kRotate90Cw:
      return QuarterTurn(image, true, maxPixelBytes);
    case followup::kRotate90Ccw:
      return QuarterTurn(image, false, maxPixelBytes);
    default:
      if (known) *known = false;
      return rc::kOk;
  }
}

namespace {

// Applies the list's operations; from index deferFrom on, the ones that
// commute are folded into deferred (when given) instead.
ResultCode RunFollowUps(ImageBuffer& image, const OperationList& list, DCallback* progress, uint64_t maxPixelBytes,
                        uint64_t deferFrom, DeferredOps* deferred) {
  // An empty list returns before Start, so the progress object receives neither Start nor Finish.
  if (list.count == 0) return rc::kOk;
  if (progress) progress->Start(static_cast<uint32_t>(std::min<uint64_t>(list.count, UINT32_MAX)), 1);
  ResultCode result = rc::kOk;
  for (uint64_t i = 0; i < list.count; ++i) {
    const uint32_t code = list.elements[i].code;
    bool known = true;
    const bool bgr = image.pixelKind() == pixelkind::kBgr || image.pixelKind() == pixelkind::kBgra;
    // Whatever fails this test goes to ApplyFollowUp at once: quarter turns, palette inversion,
    // unknown codes and images without usable pixels, which thereby get the same error as in the
    // undeferred case.
    if (deferred && i >= deferFrom && image.hasPixels() && BitsPerPixel(image.pixelKind()) != 0 &&
        (code == followup::kSwapRedBlue || (code == followup::kInvert && image.pixelKind() != pixelkind::kPalette8) ||
         code == followup::kMirror || code == followup::kFlip || code == followup::kRotate180)) {
      // Each flag is toggled, so a repeated operation cancels itself. Mirror followed by a half
      // turn leaves mirror false and flip true, which is a plain flip. A swap on a kind without
      // red and blue changes nothing, as in SwapRedBlue.
      if (code == followup::kSwapRedBlue) deferred->swapRedBlue ^= bgr;
      if (code == followup::kInvert) deferred->invert = !deferred->invert;
      if (code == followup::kMirror || code == followup::kRotate180) deferred->mirror = !deferred->mirror;
      if (code == followup::kFlip || code == followup::kRotate180) deferred->flip = !deferred->flip;
    } else {
      result = ApplyFollowUp(image, code, &known, maxPixelBytes);
      if (rc::IsFailure(result)) break;
    }
    if (!known) std::fprintf(stderr, "tiffhost: note: follow-up operation %u is not known here; skipped\n", code);
    // The tick follows the operation, so a cancelled run keeps that operation's effect in the
    // image or in deferred.
    if (progress && progress->Tick(1) == 0) {
      result = rc::kCancelled;
      break;
    }
  }
  // Failure and cancellation leave the loop with break rather than return so that they pass
  // through here.
  if (progress) progress->Finish();
  return result;
}

}  // namespace

ResultCode ApplyFollowUps(ImageBuffer& image, const OperationList& list, DCallback* progress, uint64_t maxPixelBytes) {
  return RunFollowUps(image, list, progress, maxPixelBytes, 0, nullptr);
}

ResultCode ApplyFollowUps(ImageBuffer& image, const OperationList& list, DCallback* progress, uint64_t maxPixelBytes,
                          DeferredOps& deferred) {
  deferred = DeferredOps{};
  uint64_t from = 0;
  // Finds the index just after the last quarter turn. For mirror, turn, invert it is 2: the first
  // two are carried out and the inversion is deferred. Without a turn it stays 0 and deferral may
  // begin at once.
  for (uint64_t i = 0; i < list.count; ++i)
    if (list.elements[i].code == followup::kRotate90Cw || list.elements[i].code == followup::kRotate90Ccw) from = i + 1;
  return RunFollowUps(image, list, progress, maxPixelBytes, from, &deferred);
}

DeferredOps LikelyDeferredOps(const ImageBuffer& image) {
  // The four letters are packed with the first in the highest byte, giving 0x50484F54 for PHOT.
  constexpr uint32_t kPhotometricKey = uint32_t('P') << 24 | uint32_t('H') << 16 | uint32_t('O') << 8 | uint32_t('T');
  constexpr uint32_t kCompressionKey = uint32_t('C') << 24 | uint32_t('O') << 16 | uint32_t('M') << 8 | uint32_t('P');
  DeferredOps ops;
  const Property* phot = FindProperty(image.properties(), kPhotometricKey);
  if (!phot) return ops;
  // A missing compression property counts as not JPEG, so an RGB page is then still expected to
  // need the swap.
  const Property* comp = FindProperty(image.properties(), kCompressionKey);
  // JPEG's decoder delivers blue first itself.
  const bool jpeg = comp && (IntValue(*comp) == 6 || IntValue(*comp) == 7);
  const uint32_t kind = image.pixelKind();
  ops.swapRedBlue = IntValue(*phot) == 2 && !jpeg && (kind == pixelkind::kBgr || kind == pixelkind::kBgra);
  ops.invert = IntValue(*phot) == 0 && kind != pixelkind::kPalette8;
  return ops;
}

// An empty list qualifies, and so does an unknown code, because RunFollowUps skips it without
// touching the pixels.
bool AllDeferrable(const ImageBuffer& image, const OperationList& list) {
  for (uint64_t i = 0; i < list.count; ++i) {
    const uint32_t code = list.elements[i].code;
    if (code == followup::kRotate90Cw || code == followup::kRotate90Ccw) return false;
    if (code == followup::kInvert && image.pixelKind() == pixelkind::kPalette8) return false;
  }
  return true;
}

}  // namespace host
