/*
 * Gathers a chunk's whole JPEG stream in memory, then decodes it and cuts the frame's samples into
 * the chunk's rows. BeginDecodeChunk must come before a chunk's first DecodeRow, which takes input
 * until the stream ends, parses the headers once and reads nothing more from its input after that.
 * ParseHeaders leaves pos_ at the first entropy-coded byte, where the bit reader goes on. Frame
 * rows are made by prediction from the row before or, for DCT frames, eight at a time; both kinds
 * land in current_, and rowUsed_ tells how much of the present one is handed out. A damaged stream
 * sets failed_, which zeroes the chunk's remaining rows.
 */
#include "codecs/lossless_jpeg_codec.h"

#include <cmath>
#include <cstring>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"

namespace {
// Compressed chunks beyond this are no camera's; a damaged byte count could
// otherwise claim memory.
constexpr uint64_t kMaxChunkBytes = uint64_t(1) << 31;

inline uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Builds the decoding tables of one DHT table; false for an over-full table
// (more codes of a length than the shorter codes leave room for).
bool BuildHuffman(const uint8_t counts[16], const uint8_t* values, uint32_t total,
                  LosslessJpegCodec::Huffman* h) {
  // The clearing matters: a zero in fastLength tells DecodeSymbol that no short code matches. The
  // caller must keep total within 256, the size of values.
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->values, values, total);
  int32_t code = 0;
  uint32_t k = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    const uint32_t n = counts[len - 1];
    // Codes of one length are consecutive, so code + valueOffset gives the index into values. With
    // one 2-bit code (0) and then 3-bit codes starting at 2, k is 1 and the offset is -1, so code
    // 2 finds values[1].
    h->valueOffset[len] = int32_t(k) - code;
    if (n) {
      if (uint32_t(code) + n > (1u << len)) return false;
      for (uint32_t i = 0; i < n; ++i, ++k, ++code) {
        if (len <= 9) {
          // A short code fills every 9-bit index that begins with it: the 3-bit code 2 (binary
          // 010) fills the 64 entries from 128 to 191, so one lookup finds it whatever bits
          // follow.
          const uint32_t first = uint32_t(code) << (9 - len);
          for (uint32_t f = 0; f < (1u << (9 - len)); ++f) {
            h->fastLength[first + f] = uint8_t(len);
            h->fastValue[first + f] = values[k];
          }
        }
      }
      h->maxCode[len] = code - 1;
    } else {
      h->maxCode[len] = -1;
    }
    code <<= 1;
  }
  h->maxCode[17] = 0x7FFFFFFF;
  h->defined = true;
  return true;
}
}  // namespace

LosslessJpegCodec::~LosslessJpegCodec() { ReleaseBuffers(); }

void LosslessJpegCodec::ReleaseBuffers() {
  MKfree(data_);
  MKfree(previous_);
  MKfree(current_);
  data_ = nullptr;
  previous_ = current_ = nullptr;
  size_ = capacity_ = 0;
}

// Changes the directory itself, so that code sizing rows from it allows for 16-bit output; three
// samples per pixel give 48 bits.
ResultCode LosslessJpegCodec::InitDecode() {
  TiffDirectory* d = directory;
  if (!d) return rc::kInvalidArgument;
  // The decoded samples are 16 bits whatever the stored precision.
  d->bitsPerSample = 16;
  d->bitsPerPixel = uint16_t(16 * d->samplesPerPixel);
  bigEndian_ = d->document && d->document->IsBigEndian();
  return rc::kOk;
}

ResultCode LosslessJpegCodec::BeginDecodeChunk() {
  RowLengthToBytes();
  MKfree(previous_);
  MKfree(current_);
  previous_ = current_ = nullptr;
  // Only the fill level is reset. data_ and capacity_ stay, so the next chunk reuses the buffer.
  size_ = 0;
  collecting_ = true;
  failed_ = false;
  exhausted_ = false;
  acc_ = 0;
  bits_ = padding_ = 0;
  frameRow_ = intervalRow_ = rowUsed_ = 0;
  mcu_ = 0;
  restartInterval_ = 0;
  // A scan may only use tables its own stream defines; without this, a chunk lacking a table would
  // be decoded with the previous chunk's.
  for (Huffman& h : tables_) h.defined = false;
  for (Huffman& h : acTables_) h.defined = false;
  for (bool& q : quantDefined_) q = false;
  blocks_ = sequentialMarker_ = false;
  dcPrediction_ = 16384;
  // The chunk's byte count, to stop collecting at its end when the stream
  // has no EOI marker.
  expected_ = ~uint64_t(0);
  const TiffDirectory* d = directory;
  const RowConverter& c = d->rowConverter;
  if (d->tileWidth && d->tileLength) {
    // Tiles are numbered row by row. For an image 1000 wide with tiles of 256, across is 4, and
    // the tile at x 256, y 512 has index 2 * 4 + 1 = 9. The count is used only if that entry has
    // the same position; otherwise, and for strips, only an EOI marker ends the collecting.
    const uint64_t across = (uint64_t(d->imageWidth) + d->tileWidth - 1) / d->tileWidth;
    const uint64_t index = uint64_t(c.chunkY / d->tileLength) * across + c.chunkX / d->tileWidth;
    if (index < d->chunks.count && d->chunks[index].x == c.chunkX && d->chunks[index].y == c.chunkY)
      expected_ = d->chunks[index].byteCount;
  }
  return rc::kOk;
}

bool LosslessJpegCodec::Collect(const uint8_t* input, uint32_t length) {
  // An empty piece adds nothing (and there may be no buffer yet to add to).
  if (length == 0) return true;
  if (size_ + length > kMaxChunkBytes) return false;
  if (size_ + length > capacity_) {
    uint64_t grown = capacity_ ? capacity_ * 2 : 65536;
    while (grown < size_ + length) grown *= 2;
    // Doubling stops at the known chunk size: with 100000 bytes expected and 70000 needed, 65536
    // would grow to 131072 and is cut to 100000.
    if (grown > expected_ && expected_ >= size_ + length) grown = expected_;
    auto* p = static_cast<uint8_t*>(MKreallocI(data_, grown, 0));
    // data_ is replaced only on success, so after a failure it still holds the old pointer for
    // ReleaseBuffers.
    if (!p) return false;
    data_ = p;
    capacity_ = grown;
  }
  std::memcpy(data_ + size_, input, length);
  size_ += length;
  return true;
}

// Walks the marker segments after SOI and succeeds only at a usable scan header. Each segment is
// checked to lie within the collected bytes before its body is read. A false result means a
// damaged stream, unless dct_ was set as well.
bool LosslessJpegCodec::ParseHeaders() {
  const uint8_t* p = data_;
  const uint64_t n = size_;
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  uint64_t i = 2;
  bool frame = false;
  for (;;) {
    while (i < n && p[i] == 0xFF && i + 1 < n && p[i + 1] == 0xFF) ++i;  // fill bytes
    if (i + 4 > n || p[i] != 0xFF) return false;
    const uint8_t marker = p[i + 1];
    const uint32_t length = Be16(p + i + 2);
    // The length counts its own two bytes, so less than 2 is impossible and the body is length -
    // 2.
    if (length < 2 || i + 2 + length > n) return false;
    const uint8_t* s = p + i + 4;
    const uint32_t body = length - 2;
    switch (marker) {
      case 0xC0:
      case 0xC1:
      case 0xC3: {
        if (frame || body < 6) return false;
        precision_ = s[0];
        height_ = Be16(s + 1);
        width_ = Be16(s + 3);
        components_ = s[5];
        if (precision_ < 2 || precision_ > 16 || width_ == 0 || height_ == 0 || components_ < 1 ||
            components_ > 4 || body < 6 + 3 * components_)
          return false;
        for (uint32_t c = 0; c < components_; ++c)
          if (s[6 + 3 * c + 1] != 0x11) return false;  // every component sampled 1 x 1
        // Only the first component's quantisation table is kept, which is enough because the block
        // decoder accepts a single component.
        quantOf_ = s[6 + 2] & 3;
        sequentialMarker_ = marker != 0xC3;
        frame = true;
        break;
      }
      case 0xC4: {
        uint32_t k = 0;
        // One segment may hold several tables, each made of a class and number byte, 16 counts and
        // the values. The total is checked before BuildHuffman copies the values into its array of
        // 256.
        while (k < body) {
          if (k + 17 > body) return false;
          const uint8_t tc = s[k] >> 4, th = s[k] & 15;
          if (tc > 1 || th > 3) return false;
          uint32_t total = 0;
          for (int j = 0; j < 16; ++j) total += s[k + 1 + j];
          if (total > 256 || k + 17 + total > body) return false;
          // Class 1 (AC) tables serve only the DCT-coded frames of one
          // camera. DC values above 16 are refused when decoded.
          if (!BuildHuffman(s + k + 1, s + k + 17, total, tc == 0 ? &tables_[th] : &acTables_[th])) return false;
          k += 17 + total;
        }
        break;
      }
      case 0xDD:
        if (body < 2) return false;
        restartInterval_ = Be16(s);
        break;
      case 0xDB: {
        uint32_t k = 0;
        while (k < body) {
          const uint32_t pq = s[k] >> 4, tq = s[k] & 15;
          // A table takes 65 bytes with 8-bit entries and 129 with 16-bit ones. Entries stay in
          // zigzag order, the order in which DecodeBlockRow indexes them.
          const uint32_t need = 1 + 64 * (pq ? 2 : 1);
          if (pq > 1 || tq > 3 || k + need > body) return false;
          for (uint32_t j = 0; j < 64; ++j)
            quant_[tq][j] = uint16_t(pq ? Be16(s + k + 1 + 2 * j) : s[k + 1 + j]);
          quantDefined_[tq] = true;
          k += need;
        }
        break;
      }
      case 0xDA: {
        if (!frame || body < 1) return false;
        const uint32_t ns = s[0];
        if (ns != components_ || body < 1 + 2 * ns + 3) return false;
        for (uint32_t c = 0; c < ns; ++c) {
          const uint8_t td = s[1 + 2 * c + 1] >> 4;
          // The Huffman tables must come before the scan header. This check lets the row decoders
          // use tableOf_ without testing it again.
          if (td > 3 || !tables_[td].defined) return false;
          tableOf_[c] = td;
        }
        predictor_ = s[1 + 2 * ns];
        // A DCT frame (spectral selection 0 to 63): one camera's 12-bit raw
        // data, a single component in 8 x 8 blocks, decoded as the raw
        // converters decode it (see DecodeBlockRow).
        if (s[1 + 2 * ns + 1] != 0) {
          const uint8_t ta = s[1 + 1] & 15;
          if (!sequentialMarker_ || ns != 1 || predictor_ != 0 || s[1 + 2 * ns + 1] != 63 || s[1 + 2 * ns + 2] != 0 ||
              ta > 3 || !acTables_[ta].defined || !quantDefined_[quantOf_] || width_ % 8 || height_ % 8) {
            // Lets DecodeRow tell an intact but unsupported frame from a damaged one: the first
            // returns an error, the second gives zero rows and a warning.
            dct_ = true;  // a DCT frame of another kind: refused
            return false;
          }
          blocks_ = true;
          acTableOf_ = ta;
          // DecodeRow shifts all output by pointTransform_, so a value from an earlier chunk must
          // not remain.
          pointTransform_ = 0;
          pos_ = i + 2 + length;
          return true;
        }
        if (predictor_ == 0) predictor_ = 1;
        if (predictor_ > 7) return false;
        pointTransform_ = s[1 + 2 * ns + 2] & 15;
        // Keeps the shift in DecodeFrameRow's initial prediction, precision_ - pointTransform_ -
        // 1, from going negative.
        if (pointTransform_ >= precision_) return false;
        pos_ = i + 2 + length;
        return true;
      }
      case 0xD9:
        return false;
      default:
        if (marker < 0xC0 || (marker >= 0xC5 && marker <= 0xCF && marker != 0xCC)) return false;
        break;  // APPn, COM, DQT, DAC and the like carry nothing for us
    }
    i += 2 + length;
  }
}

// Tops the accumulator up to at least 57 unread bits, the newest lowest. A stuffed FF 00 gives one
// FF byte. At a marker pos_ stays put, so that Restart can find it, and zeros are fed and counted
// in padding_.
void LosslessJpegCodec::Fill() {
  while (bits_ <= 56) {
    uint32_t byte = 0;
    if (pos_ < size_) {
      byte = data_[pos_];
      if (byte == 0xFF) {
        // An FF as the very last byte is treated as the start of a marker.
        const uint32_t next = pos_ + 1 < size_ ? data_[pos_ + 1] : 0xD9;
        if (next == 0x00) {
          pos_ += 2;
        } else {
          byte = 0;  // a marker: zeros from here on
          padding_ += 8;
        }
      } else {
        ++pos_;
      }
    } else {
      padding_ += 8;
    }
    acc_ = acc_ << 8 | byte;
    bits_ += 8;
  }
}

int32_t LosslessJpegCodec::Bits(uint32_t n) {
  if (n == 0) return 0;
  if (bits_ < int32_t(n)) Fill();
  bits_ -= int32_t(n);
  // Padding lies below the real bits, so fewer bits left than padding means some of it was used.
  // With 12 bits left, 8 of them padding, taking 5 leaves 7 and sets the flag. The value is still
  // returned; the row decoders test exhausted_ afterwards.
  if (bits_ < padding_) exhausted_ = true;
  return int32_t((acc_ >> bits_) & ((uint64_t(1) << n) - 1));
}

int32_t LosslessJpegCodec::DecodeSymbol(const Huffman& h) {
  // Sixteen bits cover the longest code, so nothing below needs another refill.
  if (bits_ < 16) Fill();
  const uint32_t peek = uint32_t(acc_ >> (bits_ - 9)) & 511;
  if (h.fastLength[peek]) {
    bits_ -= h.fastLength[peek];
    if (bits_ < padding_) exhausted_ = true;
    return h.fastValue[peek];
  }
  // No code of up to 9 bits matched, so the code is lengthened bit by bit until it is no larger
  // than the largest code of its length. If 16 bits match nothing, the result is -1, which callers
  // treat as damage.
  int32_t code = int32_t(peek);
  uint32_t len = 9;
  bits_ -= 9;
  while (len < 16) {
    code = code << 1 | int32_t((acc_ >> (bits_ - 1)) & 1);
    --bits_;
    ++len;
    if (h.maxCode[len] >= 0 && code <= h.maxCode[len]) {
      if (bits_ < padding_) exhausted_ = true;
      const int32_t k = code + h.valueOffset[len];
      return k >= 0 && k < 256 ? h.values[k] : -1;
    }
  }
  return -1;
}

// Drops the buffered bits and moves pos_ just past the next restart marker. Fill never steps over
// a marker, so the search cannot start beyond it. Any of the eight markers is accepted, whatever
// its number; false means none is left.
bool LosslessJpegCodec::Restart() {
  // Bits left before the marker are padding; the marker itself follows
  // (or comes after stray bytes).
  acc_ = 0;
  bits_ = padding_ = 0;
  while (pos_ + 1 < size_) {
    if (data_[pos_] == 0xFF && data_[pos_ + 1] >= 0xD0 && data_[pos_ + 1] <= 0xD7) {
      pos_ += 2;
      return true;
    }
    ++pos_;
  }
  return false;
}

bool LosslessJpegCodec::DecodeFrameRow() {
  const uint32_t n = components_;
  const uint32_t rowSamples = width_ * n;
  // The last decoded row becomes the row above, and its older partner is overwritten.
  uint16_t* tmp = previous_;
  previous_ = current_;
  current_ = tmp;
  // Half the range of the stored samples: 14 bits with no point transform give 8192.
  const int32_t initial = 1 << (precision_ - pointTransform_ - 1);
  const uint32_t y = frameRow_;
  for (uint32_t x = 0; x < width_; ++x, ++mcu_) {
    bool restartStart = false;
    if (restartInterval_ && mcu_ % restartInterval_ == 0) {
      restartStart = true;
      // No marker stands before the very first pixel, so only later intervals look for one.
      if (mcu_ && !Restart()) return false;
      intervalRow_ = y;
    }
    for (uint32_t c = 0; c < n; ++c) {
      const uint32_t i = x * n + c;
      const int32_t t = DecodeSymbol(tables_[tableOf_[c]]);
      if (t < 0 || t > 16) return false;  // differences have categories 0..16
      int32_t diff;
      if (t == 0) {
        diff = 0;
      } else if (t == 16) {
        // Category 16 has no extra bits. Its sign does not matter, as the sum is taken modulo
        // 65536.
        diff = 32768;
      } else {
        diff = Bits(uint32_t(t));
        // Values with a leading 0 bit are negative. In category 3 the bits 101 mean 5, while 010
        // reads as 2, is below 4 and becomes 2 - 7 = -5.
        if (diff < (1 << (t - 1))) diff -= (1 << t) - 1;
      }
      int32_t pred;
      if (mcu_ == 0 || restartStart) {
        pred = initial;
      } else if (y == intervalRow_) {
        // x is at least 1 here, because an interval starting at x = 0 took the branch above; so i
        // - n stays within the row.
        pred = current_[i - n];
      } else if (x == 0) {
        pred = previous_[i];
      } else {
        const int32_t ra = current_[i - n], rb = previous_[i], rc = previous_[i - n];
        switch (predictor_) {
          case 1: pred = ra; break;
          case 2: pred = rb; break;
          case 3: pred = rc; break;
          case 4: pred = ra + rb - rc; break;
          case 5: pred = ra + ((rb - rc) >> 1); break;
          case 6: pred = rb + ((ra - rc) >> 1); break;
          default: pred = (ra + rb) >> 1; break;
        }
      }
      // Sums wrap to 16 bits: a prediction of 65530 plus 10 gives 4.
      current_[i] = uint16_t((pred + diff) & 0xFFFF);
    }
    // Checked once per pixel, after its components. A row that needed padding bits is refused as a
    // whole.
    if (exhausted_) return false;
  }
  (void)rowSamples;
  ++frameRow_;
  return true;
}

namespace {
// Natural order of the coefficients in zigzag order, padded so that a run
// past the end stays inside the table.
constexpr uint8_t kZigzag[80] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
                                 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

struct CosineTable {
  float c[106];
  CosineTable() {
    // The transform's largest index is (7 * 2 + 1) * 7 = 105, hence 106 entries. The cosine
    // repeats after 32 steps, and the halving is each pass's scale factor.
    for (int k = 0; k < 106; ++k) c[k] = float(std::cos(double(k & 31) * 3.14159265358979323846 / 16) / 2);
  }
};
const CosineTable kCosines;
}  // namespace

// Blocks are decoded when frameRow_ is a multiple of 8; the seven calls after that only step on to
// rows already in current_.
bool LosslessJpegCodec::NextBlockRow() {
  if (frameRow_ % 8 == 0 && !DecodeBlockRow()) return false;
  ++frameRow_;
  return true;
}

// One row of 8 x 8 blocks into current_ (8 frame rows). The DC value
// accumulates from 16384; the inverse transform and its layout (the block's
// first index runs along the frame row) are those of the files' readers.
bool LosslessJpegCodec::DecodeBlockRow() {
  const uint16_t* q = quant_[quantOf_];
  const Huffman& dc = tables_[tableOf_[0]];
  const Huffman& ac = acTables_[acTableOf_];
  const float* cs = kCosines.c;
  for (uint32_t bx = 0; bx < width_ / 8; ++bx, ++mcu_) {
    if (restartInterval_ && mcu_ && mcu_ % restartInterval_ == 0) {
      if (!Restart()) return false;
      // The DC sum starts afresh in each restart interval, as it does in BeginDecodeChunk.
      dcPrediction_ = 16384;
    }
    // Layer 0 holds the coefficients, layer 1 the result of the first pass and layer 2 the
    // finished samples.
    float work[3][8][8] = {};
    const int32_t t = DecodeSymbol(dc);
    if (t < 0 || t > 16) return false;
    int32_t diff = 0;
    if (t == 16) {
      diff = -32768;
    } else if (t) {
      diff = Bits(uint32_t(t));
      if (diff < (1 << (t - 1))) diff -= (1 << t) - 1;
    }
    // Damaged data could run the sum out of any range; real values stay
    // within 16 bits.
    dcPrediction_ += int64_t(diff) * q[0];
    if (dcPrediction_ > (int64_t(1) << 32)) dcPrediction_ = int64_t(1) << 32;
    if (dcPrediction_ < -(int64_t(1) << 32)) dcPrediction_ = -(int64_t(1) << 32);
    work[0][0][0] = float(dcPrediction_);
    for (uint32_t i = 1; i < 64; ++i) {
      int32_t symbol = DecodeSymbol(ac);
      if (symbol < 0) return false;
      // The high four bits count zero coefficients to skip, the low four give the size of the
      // next: 0x35 skips 3 and reads 5 bits. 0xF0 skips 15 and stores a zero, so it covers 16.
      const uint32_t skip = uint32_t(symbol) >> 4, len = uint32_t(symbol) & 15;
      i += skip;
      if (len == 0 && skip < 15) break;  // end of block
      // i can reach 78 after a skip; this test keeps it inside the block and q.
      if (i > 63) return false;
      int32_t coef = Bits(len);
      if (len && coef < (1 << (len - 1))) coef -= (1 << len) - 1;
      (&work[0][0][0])[kZigzag[i]] = float(coef) * float(q[i]);
    }
    if (exhausted_) return false;
    // Frequency 0 needs the extra factor in each direction, so the DC value gets it twice. A block
    // with only the starting DC of 16384 thus comes out as 16384 / 8 = 2048 throughout.
    for (int c = 0; c < 8; ++c) {
      work[0][0][c] *= float(M_SQRT1_2);
      work[0][c][0] *= float(M_SQRT1_2);
    }
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j)
        for (int c = 0; c < 8; ++c) work[1][i][j] += work[0][i][c] * cs[(j * 2 + 1) * c];
    // This pass reads layer 1 by its second index, so in layer 2 the first index is the column
    // within the block and the second the row, as the store below expects.
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j)
        for (int c = 0; c < 8; ++c) work[2][i][j] += work[1][c][i] * cs[(j * 2 + 1) * c];
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        // Rounds to the nearest integer and clamps to 16 bits, since the transform can overshoot
        // at both ends.
        const float v = work[2][i][j] + 0.5f;
        const int32_t x = v < 0 ? 0 : (v > 65535.0f ? 65535 : int32_t(v));
        current_[uint64_t(j) * width_ + bx * 8 + i] = uint16_t(x);
      }
  }
  return true;
}

ResultCode LosslessJpegCodec::DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength,
                                        uint32_t* consumed) {
  *consumed = 0;
  const uint32_t rowSamples = rowLength / 2;
  if (collecting_) {
    const uint64_t before = size_;
    uint32_t take = inputLength;
    // Bytes beyond the chunk's known size are not stored, though the call reports all its input as
    // consumed.
    if (expected_ != ~uint64_t(0) && size_ + take > expected_) take = uint32_t(expected_ > size_ ? expected_ - size_ : 0);
    if (!Collect(input, take)) {
      failed_ = true;
      collecting_ = false;
    } else {
      *consumed = inputLength;
      bool end = size_ >= expected_;
      // Starts one byte back, so that an EOI marker split between two inputs is still found.
      for (uint64_t k = before ? before - 1 : 0; !end && k + 1 < size_; ++k)
        if (data_[k] == 0xFF && data_[k + 1] == 0xD9) end = true;
      // Returns 1, with the row untouched, while the stream is still incomplete.
      if (!end) return 1;
      collecting_ = false;
      // The frame must hold the chunk's samples: whole tiles, or the strip's rows.
      const TiffDirectory* d = directory;
      const uint64_t chunkRows = d->isTiled ? d->tileLength : d->rowConverter.chunkHeight;
      dct_ = false;
      const bool parsed = ParseHeaders();
      if (dct_) return rc::kUnsupportedCompression;
      // Only the totals must agree: a 256 x 256 tile of single samples has 65536, which fits 128
      // columns of two components in 256 rows as well as 512 columns of one in 128.
      if (!parsed || uint64_t(width_) * components_ * height_ != uint64_t(rowSamples) * chunkRows) {
        failed_ = true;
      } else {
        const uint64_t rows = blocks_ ? 8 : 1;  // DCT frames: one row of blocks
        previous_ = static_cast<uint16_t*>(MKallocI(uint64_t(width_) * components_ * 2 * rows, 255));
        current_ = static_cast<uint16_t*>(MKallocI(uint64_t(width_) * components_ * 2 * rows, 255));
        // If just one allocation succeeded, its pointer stays in the member and is freed at the
        // next chunk or on destruction.
        if (!previous_ || !current_) return rc::kOutOfMemory;
        // A full count makes the loop below decode a frame row before it copies anything.
        rowUsed_ = width_ * components_;  // no frame row decoded yet
      }
    }
  }
  if (failed_) {
    std::memset(row, 0, rowLength);
    return rc::kWarnDataEndedEarly;
  }
  const uint32_t frameSamples = width_ * components_;
  uint32_t filled = 0;
  while (filled < rowSamples) {
    if (rowUsed_ == frameSamples) {
      if (frameRow_ >= height_ || !(blocks_ ? NextBlockRow() : DecodeFrameRow())) {
        failed_ = true;
        // Samples already copied into this row are kept; only the rest is zeroed.
        std::memset(row + uint64_t(filled) * 2, 0, uint64_t(rowSamples - filled) * 2);
        return rc::kWarnDataEndedEarly;
      }
      rowUsed_ = 0;
    }
    uint32_t n = frameSamples - rowUsed_;
    // Copies up to the nearer end of the two rows. With frame rows of 512 samples and output rows
    // of 256, every second call is served from current_ without decoding.
    if (n > rowSamples - filled) n = rowSamples - filled;
    // NextBlockRow has already advanced frameRow_, so the present row of the eight is one less.
    const uint16_t* src = (blocks_ ? current_ + uint64_t((frameRow_ - 1) % 8) * frameSamples : current_) + rowUsed_;
    uint8_t* out = row + uint64_t(filled) * 2;
    const uint32_t shift = pointTransform_;
    if (bigEndian_) {
      for (uint32_t k = 0; k < n; ++k) {
        // Shifting left undoes the point transform, which dropped that many low bits before
        // coding.
        const uint16_t v = uint16_t(src[k] << shift);
        out[2 * k] = uint8_t(v >> 8);
        out[2 * k + 1] = uint8_t(v);
      }
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        const uint16_t v = uint16_t(src[k] << shift);
        out[2 * k] = uint8_t(v);
        out[2 * k + 1] = uint8_t(v >> 8);
      }
    }
    filled += n;
    rowUsed_ += n;
  }
  return rc::kOk;
}
