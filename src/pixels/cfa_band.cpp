#include "pixels/cfa_band.h"

#include <cstring>

#include "pixels/colour_math.h"
#include "pixels/raw_processor.h"
#include "platform/runtime.h"

namespace {
constexpr uint32_t kMargin = 2;  // rows the 5 x 5 kernels reach above and below
// Ring sizes past this are refused as out of memory.
constexpr uint64_t kMaxBandBytes = uint64_t(2) << 30;

// i mirrored into 0..n-1 around the edge samples (keeps the CFA phase).
inline int64_t Mirror(int64_t i, int64_t n) {
  if (i < 0) i = -i;
  if (i >= n) i = 2 * n - 2 - i;
  if (i < 0) i = 0;
  if (i >= n) i = n - 1;
  return i;
}
}  // namespace

struct CfaBand {
  uint32_t width, height;
  uint32_t ringRows;
  uint16_t* rows;
  int64_t* rowId;
  uint32_t* delivered;
  uint32_t nextOut;   // first row not yet written to the host
  uint32_t complete;  // rows before it are complete
  uint32_t reached;   // one past the lowest row any data arrived for
  float* work;        // 5 padded rows of the active width
  float* rgb;         // one demosaiced row
  uint32_t activeWidth;
};

CfaBand* CreateCfaBand(const RawProcessor* p, uint32_t chunkHeight) {
  const uint32_t height = p->imageLength;
  const uint32_t width = p->imageWidth;
  if (width == 0 || height == 0) return nullptr;
  uint64_t ring = uint64_t(chunkHeight < height ? chunkHeight : height) + 2 * kMargin + 2;
  if (ring > height) ring = height;
  const uint64_t aw = p->activeRight - p->activeLeft;
  if (ring * width * 2 > kMaxBandBytes) return nullptr;
  auto* b = static_cast<CfaBand*>(MKallocI(sizeof(CfaBand), 255));
  if (!b) return nullptr;
  std::memset(b, 0, sizeof *b);
  b->width = width;
  b->height = height;
  b->ringRows = uint32_t(ring);
  b->activeWidth = uint32_t(aw);
  b->rows = static_cast<uint16_t*>(MKallocI(ring * width * 2, 255));
  b->rowId = static_cast<int64_t*>(MKallocI(ring * sizeof(int64_t), 255));
  b->delivered = static_cast<uint32_t*>(MKallocI(ring * sizeof(uint32_t), 255));
  b->work = static_cast<float*>(MKallocI(5 * (aw + 4) * sizeof(float), 255));
  b->rgb = static_cast<float*>(MKallocI(3 * aw * sizeof(float), 255));
  if (!b->rows || !b->rowId || !b->delivered || !b->work || !b->rgb) {
    DestroyCfaBand(b);
    return nullptr;
  }
  for (uint64_t i = 0; i < ring; ++i) {
    b->rowId[i] = -1;
    b->delivered[i] = 0;
  }
  return b;
}

void DestroyCfaBand(CfaBand* b) {
  if (!b) return;
  MKfree(b->rows);
  MKfree(b->rowId);
  MKfree(b->delivered);
  MKfree(b->work);
  MKfree(b->rgb);
  MKfree(b);
}

namespace {

const uint16_t* StoredRow(const CfaBand* b, int64_t row) {
  const uint32_t slot = uint32_t(row % b->ringRows);
  return b->rowId[slot] == row ? b->rows + uint64_t(slot) * b->width : nullptr;
}

ResultCode WriteRow(CfaBand* b, const RawProcessor* p, PixelAccess* access, uint32_t y) {
  if (!access) return rc::kInvalidArgument;
  PixelRect rect{0, y, b->width, y + 1};
  PixelLock lock{};
  ResultCode r = access->Lock(&rect, 2, &lock);
  if (rc::IsFailure(r)) return r;
  uint8_t* out = lock.firstRow;
  std::memset(out, 0, uint64_t(b->width) * 3);
  if (y >= p->activeTop && y < p->activeBottom && b->activeWidth) {
    const int64_t ah = p->activeBottom - p->activeTop;
    const uint32_t aw = b->activeWidth;
    const float* rows[5];
    for (int d = 0; d < 5; ++d) {
      const int64_t r2 = p->activeTop + Mirror(int64_t(y) - p->activeTop + d - 2, ah);
      float* w = b->work + uint64_t(d) * (aw + 4);
      const uint16_t* src = StoredRow(b, r2);
      constexpr float kScale = 1.0f / 65535.0f;
      if (src) {
        src += p->activeLeft;
        for (uint32_t x = 0; x < aw; ++x) w[x + 2] = float(src[x]) * kScale;
      } else {
        for (uint32_t x = 0; x < aw; ++x) w[x + 2] = 0.0f;  // its data never arrived
      }
      for (int e = 1; e <= 2; ++e) {
        w[2 - e] = w[2 + Mirror(-e, aw)];
        w[aw + 1 + e] = w[2 + Mirror(int64_t(aw) - 1 + e, aw)];
      }
      rows[d] = w + 2;
    }
    const uint32_t phaseRow = uint32_t((y - p->activeTop) & 1);
    DemosaicRow(rows, aw, p->cfaColour, phaseRow, b->rgb);
    const Matrix& m = p->colourMatrix;
    const double m00 = m.At(0, 0), m01 = m.At(0, 1), m02 = m.At(0, 2);
    const double m10 = m.At(1, 0), m11 = m.At(1, 1), m12 = m.At(1, 2);
    const double m20 = m.At(2, 0), m21 = m.At(2, 1), m22 = m.At(2, 2);
    uint8_t* o = out + uint64_t(p->activeLeft) * 3;
    const float* c = b->rgb;
    for (uint32_t x = 0; x < aw; ++x, c += 3, o += 3) {
      const double r0 = c[0], g0 = c[1], b0 = c[2];
      o[0] = ClampToByte(m20 * r0 + m21 * g0 + m22 * b0);
      o[1] = ClampToByte(m10 * r0 + m11 * g0 + m12 * b0);
      o[2] = ClampToByte(m00 * r0 + m01 * g0 + m02 * b0);
    }
  }
  return access->Unlock(&lock);
}

// The last row that row y's interpolation reads.
uint32_t LastNeeded(const CfaBand* b, const RawProcessor* p, uint32_t y) {
  if (y < p->activeTop || y >= p->activeBottom) return y;
  uint32_t last = y + kMargin;
  if (last >= p->activeBottom) last = p->activeBottom - 1;
  (void)b;
  return last;
}

}  // namespace

ResultCode DeliverCfaRow(CfaBand* b, const RawProcessor* p, PixelAccess* access, uint32_t row, uint32_t x0,
                         uint32_t count, const uint16_t* values) {
  if (row >= b->height || x0 >= b->width) return rc::kOk;
  if (count > b->width - x0) count = b->width - x0;
  // Rows above the ones still needed (a file that repeats rows) are dropped.
  if (int64_t(row) < int64_t(b->nextOut) - int64_t(kMargin)) return rc::kOk;
  const uint32_t slot = row % b->ringRows;
  if (b->rowId[slot] != row) {
    // The slot's row is older: write out the rows that still read it first
    // (only a file whose chunks come out of order gets here).
    while (b->rowId[slot] >= 0 && b->rowId[slot] < row &&
           b->rowId[slot] >= int64_t(b->nextOut) - int64_t(kMargin) && b->nextOut < b->height) {
      ResultCode r = WriteRow(b, p, access, b->nextOut);
      if (rc::IsFailure(r)) return r;
      ++b->nextOut;
    }
    if (b->rowId[slot] > row) return rc::kOk;
    b->rowId[slot] = row;
    b->delivered[slot] = 0;
    std::memset(b->rows + uint64_t(slot) * b->width, 0, uint64_t(b->width) * 2);
  }
  std::memcpy(b->rows + uint64_t(slot) * b->width + x0, values, uint64_t(count) * 2);
  b->delivered[slot] = b->delivered[slot] + count > b->width ? b->width : b->delivered[slot] + count;
  if (row >= b->reached) b->reached = row + 1;
  while (b->complete < b->height) {
    const uint32_t s = b->complete % b->ringRows;
    if (b->rowId[s] != b->complete || b->delivered[s] < b->width) break;
    ++b->complete;
  }
  return rc::kOk;
}

ResultCode FlushCfaBand(CfaBand* b, const RawProcessor* p, PixelAccess* access, bool all) {
  if (!b) return rc::kOk;
  // At the end, rows below the last one any data arrived for are left as the
  // host image holds them, as the decoding loop leaves the rest of a chunk
  // cut short: a damaged page claiming a huge height costs the rows it has.
  const uint32_t end = all ? b->reached : b->height;
  while (b->nextOut < end && (all || LastNeeded(b, p, b->nextOut) < b->complete)) {
    ResultCode r = WriteRow(b, p, access, b->nextOut);
    if (rc::IsFailure(r)) return r;
    ++b->nextOut;
  }
  return rc::kOk;
}

namespace {

inline float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Bayer-like arrangements: the doubled colour on a diagonal.
void GradientCorrected(const float* const r[5], uint32_t width, const uint8_t colourAt[4], uint32_t phaseRow,
                       float* rgb) {
  const uint8_t* here = colourAt + phaseRow * 2;
  const uint8_t* other = colourAt + (phaseRow ^ 1) * 2;
  const float* m2 = r[0];
  const float* m1 = r[1];
  const float* c0 = r[2];
  const float* p1 = r[3];
  const float* p2 = r[4];
  for (int64_t x = 0; x < int64_t(width); ++x) {
    const uint32_t ph = uint32_t(x & 1);
    const uint8_t own = here[ph];
    const uint8_t horizontal = here[ph ^ 1];
    const uint8_t vertical = other[ph];
    const uint8_t diagonal = other[ph ^ 1];
    const float c = c0[x];
    const float n = m1[x], s = p1[x], w = c0[x - 1], e = c0[x + 1];
    const float nn = m2[x], ss = p2[x], ww = c0[x - 2], ee = c0[x + 2];
    const float diag = m1[x - 1] + m1[x + 1] + p1[x - 1] + p1[x + 1];
    float out[3];
    out[own] = c;
    if (own == diagonal) {
      // The doubled colour: its horizontal and vertical neighbours differ.
      out[horizontal] = (5.0f * c + 4.0f * (w + e) - (ww + ee) - diag + 0.5f * (nn + ss)) * 0.125f;
      out[vertical] = (5.0f * c + 4.0f * (n + s) - (nn + ss) - diag + 0.5f * (ww + ee)) * 0.125f;
    } else {
      // A single colour: the doubled one around it, the third on the diagonals.
      out[horizontal] = (4.0f * c + 2.0f * (n + s + w + e) - (nn + ss + ww + ee)) * 0.125f;
      out[diagonal] = (6.0f * c + 2.0f * diag - 1.5f * (nn + ss + ww + ee)) * 0.125f;
    }
    rgb[3 * x] = Clamp01(out[0]);
    rgb[3 * x + 1] = Clamp01(out[1]);
    rgb[3 * x + 2] = Clamp01(out[2]);
  }
}

void NeighbourMean(const float* const r[5], uint32_t width, const uint8_t colourAt[4], uint32_t phaseRow,
                   float* rgb) {
  for (int64_t x = 0; x < int64_t(width); ++x) {
    float sum[3] = {0, 0, 0};
    float n[3] = {0, 0, 0};
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const uint8_t col = colourAt[((phaseRow + 2 + dy) & 1) * 2 + ((x + 2 + dx) & 1)];
        sum[col] += r[2 + dy][x + dx];
        n[col] += 1.0f;
      }
    for (int k = 0; k < 3; ++k) rgb[3 * x + k] = n[k] > 0 ? sum[k] / n[k] : 0.0f;
  }
}

}  // namespace

void DemosaicRow(const float* const rows[5], uint32_t width, const uint8_t colourAt[4], uint32_t phaseRow,
                 float* rgb) {
  const bool bayer = colourAt[0] == colourAt[3] && colourAt[1] != colourAt[2] && colourAt[1] != colourAt[0] &&
                     colourAt[2] != colourAt[0];
  const bool bayerAnti = colourAt[1] == colourAt[2] && colourAt[0] != colourAt[3] &&
                         colourAt[0] != colourAt[1] && colourAt[3] != colourAt[1];
  if (bayer || bayerAnti)
    GradientCorrected(rows, width, colourAt, phaseRow, rgb);
  else
    NeighbourMean(rows, width, colourAt, phaseRow, rgb);
}
