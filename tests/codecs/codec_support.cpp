/*
 * Supplies codec tests with generated pictures, libtiff as a reference, and drivers that feed a
 * codec row by row. Pictures go through libtiff into a temporary TIFF and come back as raw and
 * decoded strips; in the other direction, bytes from a codec are wrapped in a TIFF for libtiff to
 * decode. The two drivers set the row geometry, begin a chunk, then carry rows across input pieces
 * or output buffers of a chosen size. The libtiff helpers swap its process-wide message handlers
 * while they run and share one error count per thread.
 */
#include "codec_support.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

namespace codectest {
namespace {

// The process id keeps parallel test programs apart and the counter keeps calls within one apart.
// Only a name is made here; the caller creates and removes the file.
std::string TempPath() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path();
  return (dir / ("codec-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tif")).string();
}

thread_local int g_errors = 0;
void CountError(const char*, const char*, va_list) { ++g_errors; }
void Quiet(const char*, const char*, va_list) {}

// Scope guard that restores the previous handlers on exit. Guards nest: LibtiffStrips holds one
// while FileStrips makes another, which saves and puts back the outer one's handlers but restarts
// the count at 0.
struct QuietLibtiff {
  TIFFErrorHandler oldError, oldWarning;
  QuietLibtiff() {
    g_errors = 0;
    oldError = TIFFSetErrorHandler(CountError);
    oldWarning = TIFFSetWarningHandler(Quiet);
  }
  ~QuietLibtiff() {
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
  }
};

void SetFields(TIFF* t, const Image& img, uint16_t compression, uint32_t rowsPerStrip, uint32_t t4Options = 0) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, img.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, img.bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, img.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  // This tag belongs to libtiff's Group 3 codec and is known only once the compression is set, so
  // it has to come after it.
  if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, t4Options);
}

}  // namespace

// Fills the rows byte by byte, not sample by sample, so for depths other than 8 bits the patterns
// apply to packed bytes. The same arguments give the same picture.
Image MakeImage(const std::string& name, Kind kind, uint32_t width, uint32_t height, uint16_t samples,
                uint16_t bits, uint32_t seed) {
  Image img;
  img.name = name;
  img.width = width;
  img.height = height;
  img.samples = samples;
  img.bits = bits;
  uint32_t rb = img.RowBytes();
  img.pixels.resize(size_t(rb) * height);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = img.pixels.data() + size_t(y) * rb;
    for (uint32_t x = 0; x < rb; ++x) {
      uint8_t v = 0;
      switch (kind) {
        case Kind::kNoise:
          v = uint8_t(rng());
          break;
        case Kind::kFlat:
          v = 0x5C;
          break;
        case Kind::kGradient:
          // With 3 samples, bytes 0 to 2 of row 0 are 0 and bytes 3 to 5 are 1; values wrap after
          // 255.
          v = uint8_t((x / samples + y) & 0xFF);
          break;
        case Kind::kPhoto: {
          // Smooth surfaces with a little sensor noise.
          double fx = double(x) / rb, fy = double(y) / height;
          double s = 110 + 60 * std::sin(fx * 7 + fy * 3) + 40 * std::cos(fy * 11 - fx * 2);
          // The surface lies between 10 and 210 and the noise adds -3 to 3.
          v = uint8_t(std::clamp(s + int(rng() % 7) - 3, 0.0, 255.0));
          break;
        }
        case Kind::kText:
          // Mostly white with dark strokes: long runs and short ones.
          v = ((x * 7 + y * 3) % 61 < 4 || (y % 17) == 3) ? 0x00 : 0xFF;
          break;
      }
      row[x] = v;
    }
  }
  return img;
}

std::vector<Strip> LibtiffStrips(const Image& img, uint16_t compression, uint32_t rowsPerStrip, uint32_t t4Options) {
  QuietLibtiff quiet;
  std::string path = TempPath();
  std::vector<Strip> strips;
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return strips;
  SetFields(t, img, compression, rowsPerStrip, t4Options);
  uint32_t rb = img.RowBytes();
  // Rounds up: 61 rows at 7 per strip make 9 strips, the last with 61 - 56 = 5 rows.
  uint32_t nStrips = (img.height + rowsPerStrip - 1) / rowsPerStrip;
  for (uint32_t s = 0; s < nStrips; ++s) {
    uint32_t rows = std::min(rowsPerStrip, img.height - s * rowsPerStrip);
    TIFFWriteEncodedStrip(t, s, const_cast<uint8_t*>(img.pixels.data()) + size_t(s) * rowsPerStrip * rb,
                          tmsize_t(rows) * rb);
  }
  // Closing writes the directory, without which FileStrips could not read the file.
  TIFFClose(t);
  uint32_t rowBytes, width;
  uint16_t bpp;
  strips = FileStrips(path, &rowBytes, &width, &bpp);
  std::filesystem::remove(path);
  return strips;
}

std::vector<Strip> FileStrips(const std::string& path, uint32_t* rowBytes, uint32_t* width, uint16_t* bitsPerPixel) {
  QuietLibtiff quiet;
  std::vector<Strip> strips;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return strips;
  uint32_t w = 0, h = 0, rps = 0;
  uint16_t spp = 1, bps = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  // Without the tag the default is 2^32 - 1, meaning a single strip; the cap keeps the row
  // arithmetic below within the image.
  if (rps > h) rps = h;
  *width = w;
  *bitsPerPixel = uint16_t(spp * bps);
  *rowBytes = uint32_t((uint64_t(w) * spp * bps + 7) / 8);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    Strip strip;
    uint64_t* counts = nullptr;
    // The array belongs to libtiff and must not be freed here.
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    strip.raw.resize(counts ? counts[s] : 0);
    // Raw bytes keep the file's bit order, so a caller with FillOrder 2 data has to reverse them
    // itself.
    if (!strip.raw.empty()) TIFFReadRawStrip(t, s, strip.raw.data(), tmsize_t(strip.raw.size()));
    strip.rows = std::min(rps, h - s * rps);
    strip.decoded.resize(size_t(strip.rows) * *rowBytes);
    TIFFReadEncodedStrip(t, s, strip.decoded.data(), tmsize_t(strip.decoded.size()));
    strips.push_back(std::move(strip));
  }
  TIFFClose(t);
  return strips;
}

// Only the geometry of shape is used, not its pixels; raw becomes the single strip of the file.
Bytes LibtiffDecodeRaw(const Image& shape, uint16_t compression, const Bytes& raw, bool* ok, uint32_t t4Options) {
  QuietLibtiff quiet;
  std::string path = TempPath();
  Bytes out;
  *ok = false;
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return out;
  SetFields(t, shape, compression, shape.height, t4Options);
  TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(raw.data()), tmsize_t(raw.size()));
  TIFFClose(t);
  t = TIFFOpen(path.c_str(), "r");
  if (t) {
    out.resize(size_t(shape.RowBytes()) * shape.height);
    // Messages from writing and opening do not count: ok needs a full-length read with no error
    // reported during it.
    g_errors = 0;
    tmsize_t n = TIFFReadEncodedStrip(t, 0, out.data(), tmsize_t(out.size()));
    *ok = n == tmsize_t(out.size()) && g_errors == 0;
    TIFFClose(t);
  }
  std::filesystem::remove(path);
  return out;
}

DirectoryHolder::DirectoryHolder() : dir(CreateDirectory(nullptr, nullptr)) {}
DirectoryHolder::~DirectoryHolder() { DestroyDirectory(dir); }

// Eight bytes in pieces of 3 give 3, 3 and 2; empty data gives no pieces. pieceSize must be above
// 0, or the loop would not advance.
std::vector<Bytes> SplitPieces(const Bytes& data, size_t pieceSize) {
  std::vector<Bytes> pieces;
  for (size_t i = 0; i < data.size(); i += pieceSize)
    pieces.emplace_back(data.begin() + i, data.begin() + std::min(data.size(), i + pieceSize));
  return pieces;
}

DecodeResult DecodeLikeLoop(Codec& codec, uint32_t widthPixels, uint16_t bitsPerPixel, uint32_t rows,
                            const std::vector<Bytes>& pieces, uint8_t rowFillByte) {
  DecodeResult res;
  codec.rowLength = widthPixels;
  codec.bitsPerPixel = bitsPerPixel;
  res.last = codec.BeginDecodeChunk();
  if (rc::IsFailure(res.last)) return res;
  uint32_t rowBytes = uint32_t((uint64_t(widthPixels) * bitsPerPixel + 7) / 8);
  size_t next = 0;
  const uint8_t* in = nullptr;
  uint32_t inLen = 0;
  if (next < pieces.size()) {
    in = pieces[next].data();
    inLen = uint32_t(pieces[next].size());
    ++next;
  } else {
    // An empty list ends here with no rows, while a list holding one empty piece still reaches
    // DecodeRow with length 0.
    res.last = rc::kWarnDataEndedEarly;
    return res;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    // The fill byte shows up in the result wherever the codec left a byte unwritten.
    Bytes row(rowBytes, rowFillByte);
    uint32_t consumed = 0;
    ResultCode st = codec.DecodeRow(row.data(), in, inLen, &consumed);
    // Result 1 asks for more input. The piece is then dropped whole, whatever consumed says, and
    // the same row buffer is passed again, so the codec must carry its partial state over.
    while (st == 1) {
      if (next >= pieces.size()) {
        in += inLen;
        inLen = 0;
        // A call with no input lets the codec complete a row that already has its pixels, such as
        // a T.4 row still waiting for its EOL.
        st = codec.DecodeRow(row.data(), in, 0, &consumed);
        if (st == 1) st = rc::kWarnDataEndedEarly;
        break;
      }
      in = pieces[next].data();
      inLen = uint32_t(pieces[next].size());
      ++next;
      st = codec.DecodeRow(row.data(), in, inLen, &consumed);
    }
    uint32_t step = std::min(consumed, inLen);
    in += step;
    inLen -= step;
    res.rows.insert(res.rows.end(), row.begin(), row.end());
    res.status.push_back(st);
    res.last = st;
    // The row that failed or warned is already stored, so rows may be shorter than asked; other
    // results, such as 3 after an RTC, let the loop go on.
    if (rc::IsFailure(st) || rc::IsWarning(st)) break;
  }
  codec.EndDecodeChunk();
  return res;
}

EncodeResult EncodeLikeWriter(Codec& codec, const Image& img, uint32_t outputSize) {
  EncodeResult res;
  codec.rowLength = img.width;
  codec.bitsPerPixel = uint16_t(img.samples * img.bits);
  res.status = codec.BeginEncodeChunk();
  if (rc::IsFailure(res.status)) return res;
  Bytes out(outputSize);
  uint32_t rb = img.RowBytes();
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* row = img.pixels.data() + size_t(y) * rb;
    ResultCode st;
    int guard = 0;
    do {
      uint32_t produced = 0;
      st = codec.EncodeRow(out.data(), row, outputSize, &produced);
      if (produced > outputSize) {
        res.status = 0x80000000u;  // the codec claimed more than the buffer
        return res;
      }
      res.strip.insert(res.strip.end(), out.begin(), out.begin() + produced);
      // Result 2 means the output is full and the same row must be offered again. A full buffer
      // should report exactly its size, which producedWasSize records.
      if (st == 2) {
        ++res.fullResults;
        if (produced != outputSize) res.producedWasSize = false;
        if (codec.rowFill > 0 && codec.rowFill < codec.rowLength) ++res.fullInsideRow;
      }
      // The guard counts calls for one row, so a codec that keeps returning 2 cannot hang the
      // test.
      if (++guard > 1000000) {
        res.status = 0x80000001u;  // no progress
        return res;
      }
    } while (st == 2);
    if (rc::IsFailure(st)) {
      res.status = st;
      codec.Abort();
      return res;
    }
  }
  // FlushEncode takes no buffer: its bytes are read from the start of out, the buffer EncodeRow
  // was given, so out must outlive the row loop. They are appended before FinishEncode gives the
  // final status.
  ResultCode n = codec.FlushEncode();
  res.flushBytes = n;
  if (n > outputSize) {
    res.status = 0x80000002u;
    return res;
  }
  res.strip.insert(res.strip.end(), out.begin(), out.begin() + n);
  res.status = codec.FinishEncode();
  return res;
}

}  // namespace codectest
