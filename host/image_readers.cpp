#include "host/image_readers.h"

#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/byte_buffer.h"
#include "host/host_errors.h"

namespace host {
namespace {

// Width and height beyond this are refused before any size is computed: no
// real image has them, and they keep every product below 2^64.
constexpr uint32_t kMaxSide = 1u << 24;
// Files from this size on are mapped where the caller lets them be.
constexpr int64_t kMapFrom = int64_t(1) << 20;

ResultCode Fail(std::string* error, const std::string& why, ResultCode code = err::kImageReadFailed) {
  if (error) *error = why;
  return code;
}

ResultCode CheckSize(uint64_t width, uint64_t height, uint32_t kind, uint64_t maxPixelBytes, std::string* error) {
  if (width == 0 || height == 0) return Fail(error, "the image is empty");
  if (width > kMaxSide || height > kMaxSide)
    return Fail(error, "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels",
                err::kImageTooLarge);
  if (ImageBuffer::PixelBytes(kind, uint32_t(width), uint32_t(height)) > maxPixelBytes)
    return Fail(error,
                "the pixels of " + std::to_string(width) + " x " + std::to_string(height) + " would take more than " +
                    std::to_string(maxPixelBytes >> 20) + " MiB",
                err::kImageTooLarge);
  return rc::kOk;
}

// ---- PNG ----

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t position = 0;
  std::string message;
};

void PngRead(png_structp png, png_bytep out, size_t count) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > src->size - src->position) png_error(png, "the file ends early");
  std::memcpy(out, src->data + src->position, count);
  src->position += count;
}

void PngError(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  src->message = message;
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// State that must survive the longjmp lives outside the function with setjmp.
struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
  ~PngJob() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Reads the header, sets the transforms and allocates the image; the row
// pointers into its memory go into job.rows.
ResultCode ReadPngHeader(PngJob& job, PngSource& src, ImageBuffer& image, std::string* error, uint64_t maxPixelBytes,
                         ReadLeeway* leeway, bool* interlaced) {
  const bool redFirst = leeway && leeway->redFirst;
  if (leeway) leeway->redFirst = false;
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, PngError, PngWarning);
  if (!job.png) return Fail(error, "out of memory", err::kOutOfMemory);
  job.info = png_create_info_struct(job.png);
  if (!job.info) return Fail(error, "out of memory", err::kOutOfMemory);
  if (setjmp(png_jmpbuf(job.png))) return Fail(error, "PNG: " + src.message);
  png_set_read_fn(job.png, &src, PngRead);
  // Our own limit is checked below; libpng's default of 1,000,000 would refuse
  // wide images that are fine.
  png_set_user_limits(job.png, kMaxSide, kMaxSide);
  png_read_info(job.png, job.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colourType = 0, interlace = 0;
  png_get_IHDR(job.png, job.info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
  const bool transparency = png_get_valid(job.png, job.info, PNG_INFO_tRNS) != 0;
  // Everything becomes 8-bit grey, grey+alpha, BGR or BGRA.
  if (depth == 16) png_set_strip_16(job.png);
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(job.png);
  if (colourType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(job.png);
  if (transparency) png_set_tRNS_to_alpha(job.png);
  if (!redFirst) png_set_bgr(job.png);
  *interlaced = interlace != PNG_INTERLACE_NONE;
  if (*interlaced) png_set_interlace_handling(job.png);
  png_read_update_info(job.png, job.info);
  const int channels = png_get_channels(job.png, job.info);
  uint32_t kind = 0;
  switch (channels) {
    case 1:
      kind = pixelkind::kGray8;
      break;
    case 2:
      kind = pixelkind::kGrayAlpha;
      break;
    case 3:
      kind = pixelkind::kBgr;
      break;
    case 4:
      kind = pixelkind::kBgra;
      break;
    default:
      return Fail(error, "PNG: " + std::to_string(channels) + " channels");
  }
  ResultCode sized = CheckSize(width, height, kind, maxPixelBytes, error);
  if (rc::IsFailure(sized)) return sized;
  if (png_get_rowbytes(job.png, job.info) > uint64_t(width) * channels) return Fail(error, "PNG: unexpected row size");
  ResultCode r = image.Allocate(kind, width, height);
  if (rc::IsFailure(r)) return Fail(error, "out of memory", r);
  job.rows.resize(height);
  for (uint32_t y = 0; y < height; ++y) job.rows[y] = image.Row(y);
  if (leeway) leeway->redFirst = redFirst && channels >= 3;
  return rc::kOk;
}

// Decodes the rows into job.rows, top to bottom; with a gate, each complete
// row is published as it is done (all at once for an interlaced image).
ResultCode ReadPngRows(PngJob& job, PngSource& src, bool interlaced, std::string* error, RowGate* gate) {
  if (setjmp(png_jmpbuf(job.png))) return Fail(error, "PNG: " + src.message);
  if (interlaced || !gate) {
    png_read_image(job.png, job.rows.data());
    if (gate) gate->Publish(uint32_t(job.rows.size()));
  } else {
    for (size_t y = 0; y < job.rows.size(); ++y) {
      png_read_row(job.png, job.rows[y], nullptr);
      gate->Publish(uint32_t(y + 1));
    }
  }
  png_read_end(job.png, nullptr);
  return rc::kOk;
}

ResultCode ReadPng(const uint8_t* data, size_t size, ImageBuffer& image, std::string* error, uint64_t maxPixelBytes,
                   ReadLeeway* leeway) {
  PngSource src{data, size, 0, {}};
  PngJob job;
  bool interlaced = false;
  ResultCode r = ReadPngHeader(job, src, image, error, maxPixelBytes, leeway, &interlaced);
  if (rc::IsFailure(r)) return r;
  r = ReadPngRows(job, src, interlaced, error, nullptr);
  if (rc::IsFailure(r) && leeway) leeway->redFirst = false;
  return r;
}

// A private mapping of a whole file, unmapped unless its pages were handed to
// an image.
struct FileMapping {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~FileMapping() {
    if (data) ::munmap(data, size);
  }
};

// ---- PNM / PAM ----

class NetpbmHeader {
 public:
  NetpbmHeader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t position() const { return pos_; }

  // A decimal number after blanks and comments.
  bool Number(uint64_t& value) {
    SkipBlanks();
    if (pos_ >= size_ || data_[pos_] < '0' || data_[pos_] > '9') return false;
    value = 0;
    while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
      value = value * 10 + (data_[pos_++] - '0');
      if (value > 0xFFFFFFFFu) return false;
    }
    return true;
  }
  // A word after blanks and comments.
  bool Word(std::string& word) {
    SkipBlanks();
    word.clear();
    while (pos_ < size_ && !IsBlank(data_[pos_]) && word.size() < 64) word += char(data_[pos_++]);
    return !word.empty();
  }
  // Rest of the line (PAM's TUPLTYPE value may in principle hold blanks).
  void SkipLine() {
    while (pos_ < size_ && data_[pos_] != '\n') ++pos_;
  }
  // The one whitespace byte that ends a PNM header.
  bool EndOfHeader() {
    if (pos_ >= size_ || !IsBlank(data_[pos_])) return false;
    ++pos_;
    return true;
  }

 private:
  static bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
  void SkipBlanks() {
    while (pos_ < size_) {
      if (IsBlank(data_[pos_])) {
        ++pos_;
      } else if (data_[pos_] == '#') {
        SkipLine();
      } else {
        break;
      }
    }
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 2;  // after the magic
};

// One sample, scaled from 0..maxval to 0..255 with rounding.
inline uint8_t Scale(uint32_t v, uint32_t maxval) {
  if (maxval == 255) return uint8_t(v);
  if (v >= maxval) return 255;
  return uint8_t((uint64_t(v) * 255 + maxval / 2) / maxval);
}

ResultCode ReadNetpbm(const uint8_t* data, size_t size, ImageBuffer& image, std::string* error,
                      uint64_t maxPixelBytes, ReadLeeway* leeway, FileMapping* mapping) {
  const bool redFirst = leeway && leeway->redFirst;
  if (leeway) leeway->redFirst = false;
  const char magic = char(data[1]);
  NetpbmHeader header(data, size);
  uint64_t width = 0, height = 0, maxval = 1, depth = 1;
  std::string tupleType;
  if (magic == '7') {
    bool sawWidth = false, sawHeight = false, sawDepth = false, sawMax = false;
    std::string word;
    for (;;) {
      if (!header.Word(word)) return Fail(error, "PAM: the header has no ENDHDR");
      if (word == "ENDHDR") break;
      if (word == "WIDTH") {
        sawWidth = header.Number(width);
      } else if (word == "HEIGHT") {
        sawHeight = header.Number(height);
      } else if (word == "DEPTH") {
        sawDepth = header.Number(depth);
      } else if (word == "MAXVAL") {
        sawMax = header.Number(maxval);
      } else if (word == "TUPLTYPE") {
        if (!header.Word(tupleType)) return Fail(error, "PAM: TUPLTYPE without a value");
      } else {
        return Fail(error, "PAM: unknown header line " + word);
      }
    }
    header.SkipLine();
    if (!header.EndOfHeader()) return Fail(error, "PAM: the file ends in the header");
    if (!sawWidth || !sawHeight || !sawDepth || !sawMax)
      return Fail(error, "PAM: WIDTH, HEIGHT, DEPTH or MAXVAL missing");
  } else {
    if (!header.Number(width) || !header.Number(height)) return Fail(error, "PNM: bad width or height");
    if (magic != '4' && !header.Number(maxval)) return Fail(error, "PNM: bad maxval");
    if (!header.EndOfHeader()) return Fail(error, "PNM: the header does not end in a blank");
    depth = magic == '6' ? 3 : 1;
  }
  if (maxval == 0 || maxval > 65535) return Fail(error, "PNM: maxval " + std::to_string(maxval));

  uint32_t kind = 0;
  bool bits = magic == '4';
  if (magic == '4') {
    kind = pixelkind::kBilevel;
  } else if (magic == '5') {
    kind = pixelkind::kGray8;
  } else if (magic == '6') {
    kind = pixelkind::kBgr;
  } else {
    // Without TUPLTYPE the depth tells.
    if (tupleType.empty())
      tupleType = depth == 1 ? "GRAYSCALE" : depth == 2 ? "GRAYSCALE_ALPHA" : depth == 3 ? "RGB" : "RGB_ALPHA";
    struct TupleKind {
      const char* name;
      uint64_t depth;
      uint32_t kind;
    };
    static constexpr TupleKind kTuples[] = {{"BLACKANDWHITE", 1, pixelkind::kGray8},
                                            {"GRAYSCALE", 1, pixelkind::kGray8},
                                            {"BLACKANDWHITE_ALPHA", 2, pixelkind::kGrayAlpha},
                                            {"GRAYSCALE_ALPHA", 2, pixelkind::kGrayAlpha},
                                            {"RGB", 3, pixelkind::kBgr},
                                            {"RGB_ALPHA", 4, pixelkind::kBgra}};
    for (const TupleKind& t : kTuples)
      if (tupleType == t.name && depth == t.depth) kind = t.kind;
    if (!kind) return Fail(error, "PAM: tuple type " + tupleType + " with depth " + std::to_string(depth));
    // BLACKANDWHITE samples are 0 or 1 with maxval 1: the scaling makes them 0 or 255.
  }
  ResultCode r = CheckSize(width, height, kind, maxPixelBytes, error);
  if (rc::IsFailure(r)) return r;
  const uint64_t sampleBytes = maxval > 255 ? 2 : 1;
  const uint64_t rowBytes = bits ? (width + 7) / 8 : width * depth * sampleBytes;
  const size_t start = header.position();
  if (rowBytes * height > size - start) return Fail(error, "PNM: the file ends before the last row");
  const uint32_t mv = uint32_t(maxval);
  // Rows that are the host's layout already (colour ones red first where the
  // caller lets them be).
  const bool colour = kind == pixelkind::kBgr || kind == pixelkind::kBgra;
  const bool asInFile = bits || (sampleBytes == 1 && mv == 255 && (!colour || redFirst));
  bool adopted = false;
  if (asInFile && mapping && mapping->data == data &&
      rowBytes * height == ImageBuffer::PixelBytes(kind, uint32_t(width), uint32_t(height))) {
    // Rows as long as the host pads them: the mapped file is the image.
    r = image.AdoptMapping(kind, uint32_t(width), uint32_t(height), mapping->data, mapping->size, start);
    if (rc::IsFailure(r)) return Fail(error, "PNM: the rows cannot be mapped", r);
    mapping->data = nullptr;
    adopted = true;
  } else {
    r = image.Allocate(kind, uint32_t(width), uint32_t(height));
    if (rc::IsFailure(r)) return Fail(error, "out of memory", r);
  }
  if (leeway) leeway->redFirst = asInFile && colour;

  for (uint32_t y = 0; y < height && !adopted; ++y) {
    const uint8_t* in = data + start + y * rowBytes;
    uint8_t* out = image.Row(y);
    if (asInFile) {
      std::memcpy(out, in, rowBytes);  // the host's layout already
      continue;
    }
    if (sampleBytes == 1 && mv == 255 && kind == pixelkind::kBgr) {
      for (uint64_t x = 0; x < width; ++x, in += 3, out += 3) out[0] = in[2], out[1] = in[1], out[2] = in[0];
      continue;
    }
    for (uint64_t x = 0; x < width; ++x) {
      uint8_t s[4];
      for (uint64_t c = 0; c < depth; ++c) {
        const uint8_t* p = in + (x * depth + c) * sampleBytes;
        s[c] = Scale(sampleBytes == 2 ? uint32_t(p[0]) << 8 | p[1] : p[0], mv);
      }
      switch (kind) {
        case pixelkind::kGray8:
          out[x] = s[0];
          break;
        case pixelkind::kGrayAlpha:
          out[2 * x] = s[0], out[2 * x + 1] = s[1];
          break;
        case pixelkind::kBgr:
          out[3 * x] = s[2], out[3 * x + 1] = s[1], out[3 * x + 2] = s[0];
          break;
        default:
          out[4 * x] = s[2], out[4 * x + 1] = s[1], out[4 * x + 2] = s[0], out[4 * x + 3] = s[3];
          break;
      }
    }
  }
  if (kind == pixelkind::kBilevel) {
    // P4: 1 is black.
    HostImage* h = image.record();
    h->coloursUsed = 2;
    h->colourTable[0] = {255, 255, 255, 0};
    h->colourTable[1] = {0, 0, 0, 0};
  }
  return rc::kOk;
}

ResultCode ReadBytes(const uint8_t* data, size_t size, ImageBuffer& image, std::string* error, uint64_t maxPixelBytes,
                     ReadLeeway* leeway, FileMapping* mapping) {
  RegisterHostErrorTexts();
  image.Reset();
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0)
    return ReadPng(data, size, image, error, maxPixelBytes, leeway);
  if (size >= 3 && data[0] == 'P' && data[1] >= '4' && data[1] <= '7')
    return ReadNetpbm(data, size, image, error, maxPixelBytes, leeway, mapping);
  if (leeway) leeway->redFirst = false;
  return Fail(error, "neither PNG nor binary PNM/PAM");
}

}  // namespace

ResultCode ReadImageBytes(const uint8_t* data, size_t size, ImageBuffer& image, std::string* error,
                          uint64_t maxPixelBytes, ReadLeeway* leeway) {
  return ReadBytes(data, size, image, error, maxPixelBytes, leeway, nullptr);
}

namespace {

// Anonymous memory for a file's bytes; large ones mapped with a huge-page
// hint, so that reading 50 MB faults in 2 MiB pages rather than 4 KiB ones.
class FileBytes {
 public:
  ~FileBytes() {
    if (mapped_) ::munmap(data_, mapped_);
  }
  uint8_t* data() { return mapped_ ? data_ : buffer_.data(); }
  // Room for size bytes, the bytes before keepBytes kept.
  bool Resize(uint64_t size, uint64_t keepBytes) {
    if (mapped_ && size <= mapped_) return true;
    if (!mapped_ && keepBytes == 0 && size >= (uint64_t(4) << 20) && size <= SIZE_MAX) {
      void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
#ifdef MADV_HUGEPAGE
        ::madvise(p, static_cast<size_t>(size), MADV_HUGEPAGE);
#endif
        data_ = static_cast<uint8_t*>(p);
        mapped_ = static_cast<size_t>(size);
        return true;
      }
    }
    if (mapped_) {  // the file grew past its mapping: on in ordinary memory
      if (!buffer_.Resize(size)) return false;
      std::memcpy(buffer_.data(), data_, static_cast<size_t>(keepBytes));
      ::munmap(data_, mapped_);
      mapped_ = 0;
      return true;
    }
    return buffer_.Resize(size);
  }

 private:
  ByteBuffer buffer_;
  uint8_t* data_ = nullptr;
  size_t mapped_ = 0;
};

}  // namespace

namespace {

// A file's bytes: mapped, or read into memory of their own.
struct LoadedFile {
  FileMapping map;
  FileBytes bytes;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

ResultCode LoadFile(const std::string& path, bool mayMap, LoadedFile& file, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open the file", err::kOpenFailed);
  struct stat st {};
  if (mayMap && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kMapFrom &&
      uint64_t(st.st_size) <= SIZE_MAX) {
    // A large regular file is mapped: no copy of its bytes and no zeroed
    // memory to hold them, and PNM rows in the host's layout are used in
    // place. Written pages (a red/blue swap) become private copies.
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
#ifdef MADV_POPULATE_READ
      // The file's cached pages mapped in one call rather than a fault per
      // few pages (MAP_POPULATE would copy every page of a writable mapping).
      ::madvise(p, static_cast<size_t>(st.st_size), MADV_POPULATE_READ);
#endif
      ::close(fd);
      file.map.data = static_cast<uint8_t*>(p);
      file.map.size = static_cast<size_t>(st.st_size);
      file.data = file.map.data;
      file.size = file.map.size;
      return rc::kOk;
    }
  }
  // The whole file in one buffer, read in large pieces (its size is not
  // trusted: a file that grows or shrinks meanwhile is read as it is).
  uint64_t size = 0;
  // Room for the whole file and one byte more, so that the read that finds
  // its end needs no growth; doubled when the file turns out larger.
  uint64_t capacity = 0;
  uint64_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) + 1 : 65536;
  bool failed = false;
  for (;;) {
    if (size == capacity) {
      if (!file.bytes.Resize(capacity + want, size)) {
        ::close(fd);
        return Fail(error, "no memory for the file", err::kOutOfMemory);
      }
      capacity += want;
      want = std::max<uint64_t>(65536, capacity);
    }
    const ssize_t n =
        ::read(fd, file.bytes.data() + size, static_cast<size_t>(std::min<uint64_t>(capacity - size, 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    size += uint64_t(n);
  }
  ::close(fd);
  if (failed) return Fail(error, "cannot read the file", err::kReadError);
  file.data = file.bytes.data();
  file.size = static_cast<size_t>(size);
  return rc::kOk;
}

}  // namespace

ResultCode ReadImageFile(const std::string& path, ImageBuffer& image, std::string* error, uint64_t maxPixelBytes,
                         ReadLeeway* leeway) {
  LoadedFile file;
  const ResultCode r = LoadFile(path, leeway && leeway->mapFile, file, error);
  if (rc::IsFailure(r)) {
    if (leeway) leeway->redFirst = false;
    return r;
  }
  return ReadBytes(file.data, file.size, image, error, maxPixelBytes, leeway, file.map.data ? &file.map : nullptr);
}

struct PngRowReader::Job {
  LoadedFile file;
  PngSource src{nullptr, 0, 0, {}};
  PngJob png;
  bool interlaced = false;
};

PngRowReader::PngRowReader() = default;
PngRowReader::~PngRowReader() = default;

bool PngRowReader::IsPng(const std::string& path) {
  uint8_t head[8] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return n == 8 && std::memcmp(head, kPngSignature, 8) == 0;
}

ResultCode PngRowReader::Open(const std::string& path, ImageBuffer& image, std::string* error, uint64_t maxPixelBytes,
                              ReadLeeway* leeway) {
  RegisterHostErrorTexts();
  image.Reset();
  job_ = std::make_unique<Job>();
  ResultCode r = LoadFile(path, leeway && leeway->mapFile, job_->file, error);
  if (!rc::IsFailure(r)) {
    job_->src.data = job_->file.data;
    job_->src.size = job_->file.size;
    r = ReadPngHeader(job_->png, job_->src, image, error, maxPixelBytes, leeway, &job_->interlaced);
  }
  if (rc::IsFailure(r)) {
    if (leeway) leeway->redFirst = false;
    job_.reset();
  }
  return r;
}

ResultCode PngRowReader::ReadRows(RowGate* gate, std::string* error) {
  if (!job_) return Fail(error, "PNG: not opened");
  const ResultCode r = ReadPngRows(job_->png, job_->src, job_->interlaced, error, gate);
  if (gate && rc::IsFailure(r)) gate->Fail(r);
  return r;
}

}  // namespace host
