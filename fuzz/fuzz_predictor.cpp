// Undoes the horizontal predictor (2) and the floating-point predictor (3) on
// any row bytes, for every sample size, sample count, planar configuration
// and byte order, with the row sized as the decoding loops size it, and
// checks the row against a plain model of each predictor. Layouts without a
// variant must fail the set-up of a page whose compression is coded with a
// predictor. 8-bit rows are also differenced as the page writer does and must
// come back unchanged.
//
// Input: byte 0 bit 0 the predictor (0: 2, 1: 3), bit 1 big-endian, bit 2
// separate planes, bit 3 flips whether SampleFormat is 3 (IEEE float: predictor 3
// with it, 2 without it unless flipped);
// byte 1 the samples per pixel - 1 (mod 16); byte 2 the bits per sample
// (mod 8: 8, 16, 24, 32, 64, 1, 4, 12); bytes 3-4 the pixels of the row - 1
// (mod 2048); byte 5 the pixels a cut tile's stored row has beyond them; the
// rest fills the stored row (repeated).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "container/tiff_entry.h"
#include "fuzz_codec.h"
#include "reading/predictor.h"

using namespace fuzzcodec;

namespace {

struct DocumentDeleter {
  void operator()(TiffDocument* d) const { DestroyDocument(d); }
};

uint64_t Load(const uint8_t* p, uint32_t w, bool big) {
  uint64_t v = 0;
  for (uint32_t k = 0; k < w; ++k) v = v << 8 | p[big ? k : w - 1 - k];
  return v;
}
void Store(uint8_t* p, uint32_t w, bool big, uint64_t v) {
  for (uint32_t k = 0; k < w; ++k, v >>= 8) p[big ? w - 1 - k : k] = uint8_t(v);
}

// Predictor 2 on `count` samples of w bytes, each after the first `step` getting
// the one `step` before it added.
void ModelDifferencing(uint8_t* row, uint64_t count, uint32_t w, uint32_t step, bool big) {
  const uint64_t mask = w == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * w)) - 1;
  for (uint64_t i = step; i < count; ++i)
    Store(row + i * w, w, big, (Load(row + i * w, w, big) + Load(row + (i - step) * w, w, big)) & mask);
}

// Predictor 3 on `count` samples of w bytes: the bytes (byte planes, most
// significant first) accumulated with a stride of `step`, then each sample
// put together from its bytes in the planes, in the file's byte order.
void ModelFloat(uint8_t* row, uint64_t count, uint32_t w, uint32_t step, bool big) {
  std::vector<uint8_t> planes(row, row + count * w);
  for (uint64_t i = step; i < planes.size(); ++i) planes[i] = uint8_t(planes[i] + planes[i - step]);
  for (uint64_t i = 0; i < count; ++i)
    for (uint32_t b = 0; b < w; ++b) row[i * w + (big ? b : w - 1 - b)] = planes[b * count + i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static constexpr uint16_t kBits[8] = {8, 16, 24, 32, 64, 1, 4, 12};
  const uint32_t predictor = data[0] & 1 ? 3 : 2;
  const bool big = data[0] & 2;
  const bool planar = data[0] & 4;
  const bool floats = (predictor == 3) != bool(data[0] & 8);
  const uint32_t spp = 1 + data[1] % 16;
  const uint32_t bps = kBits[data[2] % 8];
  const uint32_t pixels = 1 + ((uint32_t(data[3]) << 8 | data[4]) % 2048);
  const uint32_t tileWidth = pixels + data[5] % 16;
  const uint8_t* fill = data + 6;
  const size_t fillSize = size - 6;

  std::unique_ptr<TiffDocument, DocumentDeleter> doc(CreateDocument(0));
  Check(doc != nullptr);
  doc->header.byteOrder = big ? kByteOrderBig : kByteOrderLittle;
  DirectoryPtr dir(CreateDirectory(doc.get(), nullptr));
  Check(dir != nullptr);
  TiffDirectory* d = dir.get();
  d->ifdOffset = 8;  // read from a file
  d->compression = 5;
  d->samplesPerPixel = uint16_t(spp);
  d->bitsPerSample = uint16_t(bps);
  d->bitsPerPixel = uint16_t(planar ? bps : bps * spp);
  d->planarConfig = planar ? 2 : 1;
  d->imageWidth = d->tileWidth = tileWidth;
  Check(SetEntry(&d->entries, tag::kPredictor, predictor, 3) != nullptr);
  if (floats) Check(SetEntry(&d->entries, 339, 3, 3) != nullptr);

  PredictorStage stage;
  ConstructPredictorStage(&stage);
  const ResultCode r = SetUpPredictor(&stage, d);
  const bool whole = bps % 8 == 0;
  const bool expected = predictor == 2 ? whole && bps != 24 : floats && (bps == 16 || bps == 24 || bps == 32 || bps == 64);
  if (!expected) {
    // A page coded with a predictor that cannot be undone fails.
    Check(rc::IsFailure(r) && stage.owner == nullptr);
    return 0;
  }
  Check(r == 0 && stage.owner == d);

  // The stored row as the loops hold it: a whole tile row (the contiguous
  // loop hands over the pixels inside the page, the planar loop the tile's
  // width; the floating-point predictor always spans the stored row).
  const uint32_t w = bps / 8;
  const uint32_t count = planar ? tileWidth : pixels;
  const uint64_t bytes = uint64_t(tileWidth) * spp * w;
  std::vector<uint8_t> row(bytes);
  for (uint64_t i = 0; i < bytes; ++i) row[i] = fillSize ? fill[i % fillSize] : uint8_t(i);
  std::vector<uint8_t> model = row;
  Check(stage.rowFunction(row.data(), row.data(), count, &stage) == 0);

  const uint32_t span = predictor == 3 ? tileWidth : count;
  if (planar) {
    for (uint32_t p = 0; p < spp; ++p) {
      uint8_t* plane = model.data() + uint64_t(p) * span * w;
      predictor == 3 ? ModelFloat(plane, span, w, 1, big) : ModelDifferencing(plane, span, w, 1, big);
    }
  } else {
    predictor == 3 ? ModelFloat(model.data(), uint64_t(span) * spp, w, spp, big)
                   : ModelDifferencing(model.data(), uint64_t(span) * spp, w, spp, big);
  }
  Check(row == model);

  // The writer's side: 8-bit contiguous rows differenced, then undone.
  if (predictor == 2 && bps == 8 && !planar) {
    d->ifdOffset = 0;
    PredictorStage encode;
    ConstructPredictorStage(&encode);
    Check(SetUpPredictor(&encode, d) == 0 && encode.owner == d);
    std::vector<uint8_t> original(fill, fill + (fillSize < bytes ? fillSize : bytes));
    const uint32_t n = uint32_t(original.size() / spp);
    std::vector<uint8_t> coded = original;
    Check(encode.rowFunction(coded.data(), coded.data(), n, &encode) == 0);
    Check(stage.rowFunction(coded.data(), coded.data(), n, &stage) == 0);
    Check(coded == original);
  }
  return 0;
}
