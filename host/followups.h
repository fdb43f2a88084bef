// The whole-image operations that a page load leaves to the host (the module
// appends them to an OperationList): swap red and blue, invert, mirror, flip
// and the rotations that carry out the TIFF Orientation tag. Every pixel kind
// is handled, 1-bit bilevel included, on top-down and bottom-up buffers.
#pragma once

#include <cstdint>

#include "host/image_buffer.h"
#include "platform/host_abi.h"
#include "platform/runtime.h"

namespace host {

// Applies the list's operations in list order. Unknown codes are skipped with
// a note on standard error. With a progress object and a non-empty list:
// Start(count, 1), Tick(1) per operation (0 cancels with rc::kCancelled) and
// Finish() at the end, whatever the outcome, since the module leaves the
// progress open for this work. A quarter turn whose new pixel memory would
// exceed maxPixelBytes fails with err::kImageTooLarge; the image then keeps
// what the operations before it made of it.
ResultCode ApplyFollowUps(ImageBuffer& image, const OperationList& list, DCallback* progress = nullptr,
                          uint64_t maxPixelBytes = kDefaultPixelLimit);

// Operations left for the pass that writes the image out, which carries them
// out row by row instead of a pass over the whole image each. Swap, invert,
// mirror and flip commute with each other and each undoes itself, so any
// sequence of them is these four flags. Held against the image as it is
// (after the operations that were applied).
struct DeferredOps {
  bool swapRedBlue = false;  // kinds 5 and 6 only
  bool invert = false;       // every kind but palette, whose table is inverted at once
  bool mirror = false;
  bool flip = false;
  bool any() const { return swapRedBlue || invert || mirror || flip; }
};

// The deferred operations a TIFF page load most likely leaves for the image
// as page information described it: its samples are stored red first (the
// page's PHOT property 2, RGB, other than JPEG) and a WhiteIsZero page (PHOT
// 0) is inverted.
// A guess for writing rows before the load has ended, to be checked against
// what the load returns.
DeferredOps LikelyDeferredOps(const ImageBuffer& image);

// Whether every operation of the list can be left to the writer (no quarter
// turn; no inversion of a palette page, whose table is inverted at once).
bool AllDeferrable(const ImageBuffer& image, const OperationList& list);

// As ApplyFollowUps, but the operations after the last quarter turn (a
// quarter turn does not commute with mirror and flip) are folded into
// deferred (which starts empty) instead of carried out; the inversion of a
// palette page's table is done at once. Progress ticks for every operation.
ResultCode ApplyFollowUps(ImageBuffer& image, const OperationList& list, DCallback* progress, uint64_t maxPixelBytes,
                          DeferredOps& deferred);

// Reverses the pixels of one bilevel row of width pixels in place (the
// bits of the row's last byte past the width may hold anything).
void MirrorBits(uint8_t* row, uint32_t width);

// One operation. *known (when given) is false for a code this host does not
// know; the image is then unchanged and the result is 0.
ResultCode ApplyFollowUp(ImageBuffer& image, uint32_t code, bool* known = nullptr,
                         uint64_t maxPixelBytes = kDefaultPixelLimit);

}  // namespace host
