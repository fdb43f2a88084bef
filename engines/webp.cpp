// WebP images (DWebP) through libwebp's incremental decoder, into memory the
// caller owns.
//
// Quirks: lossy images decode with the library's default options (fancy
// upsampling of the chroma), the decoding libtiff and other TIFF readers
// give. An image without alpha decoded to four channels gets alpha 255; an
// alpha channel is dropped when three are asked for. The incremental decoder
// copies the input it is given, so the caller may release each piece.
#include <webp/decode.h>

#include <cstring>

#include "platform/codec_library.h"
#include "platform/runtime.h"

namespace {

struct WebPState {
  WebPIDecoder* decoder;
  WebPDecBuffer buffer;
  int lastRow;
};

WebPState* Get(void* p) { return static_cast<WebPState*>(p); }

bool Describe(WebPDecBuffer* b, uint8_t* output, uint64_t size, uint32_t stride, int channels) {
  if (!WebPInitDecBuffer(b)) return false;
  if (!output || (channels != 3 && channels != 4) || stride == 0 || size == 0 || size > 0x7FFFFFFFFFFFull)
    return false;
  b->colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  b->is_external_memory = 1;
  b->u.RGBA.rgba = output;
  b->u.RGBA.stride = int(stride);
  b->u.RGBA.size = size_t(size);
  return stride <= 0x7FFFFFFF;
}

}  // namespace

DWebP::DWebP() : state_(nullptr) {}

DWebP::~DWebP() {
  End();
  MKfree(state_);
}

int DWebP::GetSize(const uint8_t* data, uint32_t length, uint32_t* width, uint32_t* height) {
  WebPBitstreamFeatures f;
  VP8StatusCode r = WebPGetFeatures(data, length, &f);
  if (r == VP8_STATUS_NOT_ENOUGH_DATA) return kNeedsInput;
  if (r != VP8_STATUS_OK || f.width <= 0 || f.height <= 0) return kDataError;
  *width = uint32_t(f.width);
  *height = uint32_t(f.height);
  return kComplete;
}

int DWebP::Start(uint8_t* output, uint64_t size, uint32_t stride, int channels) {
  End();
  if (!state_) {
    state_ = MKallocI(sizeof(WebPState), 255);
    if (!state_) return -1;
    std::memset(state_, 0, sizeof(WebPState));
  }
  WebPState* s = Get(state_);
  if (!Describe(&s->buffer, output, size, stride, channels)) return -1;
  s->decoder = WebPINewDecoder(&s->buffer);
  s->lastRow = 0;
  return s->decoder ? 0 : -1;
}

int DWebP::Append(const uint8_t* data, uint32_t length) {
  WebPState* s = Get(state_);
  if (!s || !s->decoder) return kDataError;
  VP8StatusCode r = WebPIAppend(s->decoder, data, length);
  int lastRow = 0;
  if ((r == VP8_STATUS_OK || r == VP8_STATUS_SUSPENDED) &&
      WebPIDecGetRGB(s->decoder, &lastRow, nullptr, nullptr, nullptr) && lastRow > s->lastRow)
    s->lastRow = lastRow;
  if (r == VP8_STATUS_OK) return kComplete;
  if (r == VP8_STATUS_SUSPENDED) return kNeedsInput;
  return kDataError;
}

uint32_t DWebP::RowsDone() const {
  const WebPState* s = Get(state_);
  return s ? uint32_t(s->lastRow) : 0;
}

void DWebP::End() {
  WebPState* s = Get(state_);
  if (!s || !s->decoder) return;
  WebPIDelete(s->decoder);
  s->decoder = nullptr;
  s->lastRow = 0;
}

int DWebP::DecodeInto(const uint8_t* in, uint32_t inLength, uint8_t* output, uint64_t size, uint32_t stride,
                      int channels) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return -1;
  if (!Describe(&config.output, output, size, stride, channels)) return -1;
  return WebPDecode(in, inLength, &config) == VP8_STATUS_OK ? 0 : -1;
}
