#include "host/image_writers.h"

#include <png.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "host/followups.h"
#include "host/host_errors.h"

namespace host {
namespace {

// The system's text for an error number. strerror may share one buffer
// between threads, and convert --jobs writes files from several at once.
std::string SystemError(int number) {
  char buffer[256];
  return strerror_r(number, buffer, sizeof buffer);  // GNU: returns the text
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Refusals before the file is opened leave whatever is at the path alone.
ResultCode Refuse(std::string* error, const std::string& why, ResultCode code) {
  if (error) *error = why;
  return code;
}

// A write that failed removes its partial file (only a regular file: a
// device or a pipe given as the path stays).
ResultCode Fail(const std::string& path, std::string* error, const std::string& why) {
  std::error_code ignored;
  if (std::filesystem::is_regular_file(path, ignored)) std::filesystem::remove(path, ignored);
  return Refuse(error, why, err::kImageWriteFailed);
}

// ----------------------------------------------------------------------------
// Rows as they show after the deferred operations.

bool HasBgr(uint32_t kind) { return kind == pixelkind::kBgr || kind == pixelkind::kBgra; }

// Inverts the colour samples (not alpha) of n pixels of depth samples each.
void InvertSamples(uint8_t* p, uint64_t n, uint32_t depth) {
  if (depth == 1 || depth == 3) {
    for (uint64_t i = 0; i < n * depth; ++i) p[i] = uint8_t(255 - p[i]);
    return;
  }
  const uint32_t colours = depth == 2 ? 1 : 3;  // the last sample is alpha
  for (uint64_t x = 0; x < n; ++x, p += depth)
    for (uint32_t c = 0; c < colours; ++c) p[c] = uint8_t(255 - p[c]);
}

// Reverses the order of n pixels of size bytes each.
void ReversePixels(uint8_t* p, uint64_t n, uint32_t size) {
  if (n < 2) return;
  uint8_t* a = p;
  uint8_t* b = p + (n - 1) * size;
  for (; a < b; a += size, b -= size)
    for (uint32_t i = 0; i < size; ++i) std::swap(a[i], b[i]);
}

// Red and blue of n pixels of 3 (or 4) bytes exchanged from in to out,
// which may be the same memory. The x86 path moves 5 (4) pixels a step with
// one byte shuffle, where the processor has it.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) uint32_t SwapRedBlueSsse3(const uint8_t* in, uint8_t* out, uint32_t n, uint32_t size) {
  uint32_t x = 0;
  if (size == 3) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    // 16 bytes are read and written, 15 used: the last pixels go one by one.
    for (; x + 6 <= n; x += 5) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * uint64_t(x)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * uint64_t(x)), _mm_shuffle_epi8(v, order));
    }
  } else {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    for (; x + 4 <= n; x += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * uint64_t(x)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * uint64_t(x)), _mm_shuffle_epi8(v, order));
    }
  }
  return x;
}
#endif

void SwapRedBlueRow(const uint8_t* in, uint8_t* out, uint32_t n, uint32_t size) {
  uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) x = SwapRedBlueSsse3(in, out, n, size);
#endif
  for (; x < n; ++x) {
    const uint8_t* p = in + uint64_t(x) * size;
    uint8_t* q = out + uint64_t(x) * size;
    const uint8_t b = p[0], g = p[1], r = p[2];
    q[0] = r, q[1] = g, q[2] = b;
    if (size == 4) q[3] = p[3];
  }
}

// The host row that shows as row y.
const uint8_t* ShownRow(const ImageBuffer& image, const DeferredOps& pending, uint32_t y) {
  return image.Row(pending.flip ? image.height() - 1 - y : y);
}

// ----------------------------------------------------------------------------
// PNG. libpng reports errors by longjmp; the function that calls it holds no
// object with a destructor, and everything it needs comes in this record.
struct PngJob {
  std::FILE* file;
  const ImageBuffer* image;
  DeferredOps pending;
  uint8_t* scratch;  // a row, when invert or mirror is pending
  int colourType;
  int bitDepth;
  bool bgr;  // memory holds blue first
  int paletteSize;
  png_color palette[256];
  char message[200];
};

void PngError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message ? message : "libpng error");
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Row y of the PNG in the image's own layout, with the pending invert and
// mirror carried out in the job's scratch row.
const uint8_t* PngRow(const PngJob* job, uint32_t y) {
  const ImageBuffer& image = *job->image;
  const uint8_t* row = ShownRow(image, job->pending, y);
  if (!job->scratch) return row;
  const uint32_t width = image.width(), kind = image.pixelKind();
  uint8_t* out = job->scratch;
  if (kind == pixelkind::kBilevel) {
    const uint32_t n = (width + 7) / 8;
    std::memcpy(out, row, n);
    if (job->pending.mirror) MirrorBits(out, width);
    if (job->pending.invert) {
      for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(~out[i]);
      if (width % 8) out[n - 1] = uint8_t(out[n - 1] & (0xFF << (8 - width % 8)));  // padding bits stay 0
    }
    return out;
  }
  const uint32_t size = BitsPerPixel(kind) / 8;
  std::memcpy(out, row, uint64_t(width) * size);
  if (job->pending.mirror) ReversePixels(out, width, size);
  if (job->pending.invert && kind != pixelkind::kPalette8) InvertSamples(out, width, size);
  return out;
}

bool RunPngWriter(PngJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, job->file);
  const ImageBuffer& image = *job->image;
  png_set_IHDR(png, info, image.width(), image.height(), job->bitDepth, job->colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job->colourType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, job->palette, job->paletteSize);
  png_write_info(png, info);
  if (job->bgr) png_set_bgr(png);
  for (uint32_t y = 0; y < image.height(); ++y) png_write_row(png, PngRow(job, y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Entries of an 8-bit palette PNG: the colours used (256 when 0), grown to
// cover the largest index in the pixels, since a PNG index must not point
// past the palette.
int PaletteSize(const ImageBuffer& image) {
  uint32_t size = image.image().coloursUsed;
  if (size == 0 || size > 256) size = 256;
  if (size == 256) return 256;
  uint8_t largest = 0;
  for (uint32_t y = 0; y < image.height(); ++y) {
    const uint8_t* row = image.Row(y);
    largest = std::max(largest, *std::max_element(row, row + image.width()));
  }
  return static_cast<int>(std::max<uint32_t>(size, uint32_t(largest) + 1));
}

// Writes to an open file; the caller closes it. On failure error says why.
ResultCode WritePng(const ImageBuffer& image, std::FILE* file, const DeferredOps& pending, std::string* error) {
  PngJob job{};
  job.image = &image;
  job.pending = pending;
  job.bitDepth = 8;
  switch (image.pixelKind()) {
    case pixelkind::kBilevel:
      job.colourType = PNG_COLOR_TYPE_PALETTE;
      job.bitDepth = 1;
      job.paletteSize = 2;
      break;
    case pixelkind::kPalette8:
      job.colourType = PNG_COLOR_TYPE_PALETTE;
      job.paletteSize = PaletteSize(image);
      break;
    case pixelkind::kGray8:
      job.colourType = PNG_COLOR_TYPE_GRAY;
      break;
    case pixelkind::kGrayAlpha:
      job.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case pixelkind::kBgr:
      job.colourType = PNG_COLOR_TYPE_RGB;
      break;
    case pixelkind::kBgra:
      job.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
    default:
      return Refuse(error, "pixel kind " + std::to_string(image.pixelKind()) + " has no PNG form",
                    err::kCannotWriteKind);
  }
  // A pending swap leaves the memory red first, as PNG wants it.
  job.bgr = HasBgr(image.pixelKind()) && !pending.swapRedBlue;
  for (int i = 0; i < job.paletteSize; ++i) {
    const ColourEntry& e = image.image().colourTable[i];
    job.palette[i] = {e.red, e.green, e.blue};
  }
  std::vector<uint8_t> scratch;
  if (pending.invert || pending.mirror) {
    try {
      scratch.resize(image.rowBytes());
    } catch (const std::bad_alloc&) {
      return Refuse(error, "no memory for a row", err::kOutOfMemory);
    }
    job.scratch = scratch.data();
  }
  job.file = file;
  if (!RunPngWriter(&job))
    return Refuse(error, job.message[0] ? job.message : "libpng could not write the image", err::kImageWriteFailed);
  return rc::kOk;
}

// ----------------------------------------------------------------------------
// PNM and PAM: a text header, then rows of samples.

// Index of black in a bilevel colour table that is plain black and white
// (0 or 1), -1 for any other table. Such pages go out as PBM (1 is black)
// or PAM BLACKANDWHITE (0 is black, 1 white).
int BlackIndex(const ImageBuffer& image) {
  const ColourEntry* t = image.image().colourTable;
  auto is = [](const ColourEntry& e, uint8_t v) { return e.red == v && e.green == v && e.blue == v; };
  if (is(t[0], 0) && is(t[1], 255)) return 0;
  if (is(t[0], 255) && is(t[1], 0)) return 1;
  return -1;
}

// How a page is written: P4 bits, BLACKANDWHITE bytes, or 8-bit samples,
// depth per pixel.
struct NetpbmForm {
  enum Samples { kBits, kBlackWhite, kBytes } samples;
  uint32_t depth;
  const char* tupleType;
  uint64_t rowBytes;  // of the file's rows
  int black;          // BlackIndex of a bilevel page
};

NetpbmForm FormOf(const ImageBuffer& image, ImageFileType type) {
  const uint32_t kind = image.pixelKind();
  const uint64_t width = image.width();
  const int black = kind == pixelkind::kBilevel ? BlackIndex(image) : -1;
  if (black >= 0) {
    if (type == ImageFileType::kPnm) return {NetpbmForm::kBits, 1, nullptr, (width + 7) / 8, black};
    return {NetpbmForm::kBlackWhite, 1, "BLACKANDWHITE", width, black};
  }
  switch (kind) {
    case pixelkind::kGray8:
      return {NetpbmForm::kBytes, 1, "GRAYSCALE", width, black};
    case pixelkind::kGrayAlpha:
      return {NetpbmForm::kBytes, 2, "GRAYSCALE_ALPHA", width * 2, black};
    case pixelkind::kBgra:
      return {NetpbmForm::kBytes, 4, "RGB_ALPHA", width * 4, black};
    default:  // bilevel and palette through their colour table, BGR
      return {NetpbmForm::kBytes, 3, "RGB", width * 3, black};
  }
}

// True when the file's rows are the host rows' first bytes as they stand.
bool RowsAsStored(const ImageBuffer& image, const NetpbmForm& form, const DeferredOps& pending) {
  if (pending.invert || pending.mirror) return false;
  switch (image.pixelKind()) {
    case pixelkind::kGray8:
    case pixelkind::kGrayAlpha:
      return true;
    case pixelkind::kBgr:
    case pixelkind::kBgra:
      return pending.swapRedBlue;  // memory already red first
    case pixelkind::kBilevel:
      return form.samples == NetpbmForm::kBits && form.black == 1 && image.width() % 8 == 0;
    default:
      return false;
  }
}

// Row y of the file, as it shows after the pending operations.
void ConvertRow(const ImageBuffer& image, const NetpbmForm& form, const DeferredOps& pending, uint32_t y,
                uint8_t* out) {
  const uint8_t* row = ShownRow(image, pending, y);
  const ColourEntry* table = image.image().colourTable;
  const uint32_t width = image.width();
  const uint32_t kind = image.pixelKind();
  if (kind == pixelkind::kBilevel) {
    const int invert = pending.invert ? 1 : 0;
    if (form.samples == NetpbmForm::kBits) {
      // P4's 1 is black: the host bits as they are when entry 1 is black.
      const uint8_t flip = uint8_t((form.black == 1 ? 0 : 0xFF) ^ (invert ? 0xFF : 0));
      const uint32_t n = uint32_t(form.rowBytes);
      std::memcpy(out, row, n);
      if (pending.mirror) MirrorBits(out, width);
      if (flip)
        for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(out[i] ^ flip);
      if (width % 8) out[n - 1] = uint8_t(out[n - 1] & (0xFF << (8 - width % 8)));  // padding bits 0
      return;
    }
    if (form.samples == NetpbmForm::kBlackWhite) {
      const int black = form.black;
      for (uint32_t x = 0; x < width; ++x) out[x] = uint8_t((((row[x >> 3] >> (7 - (x & 7))) & 1) ^ invert) != black);
    } else {
      for (uint32_t x = 0; x < width; ++x, out += 3) {
        const ColourEntry& e = table[((row[x >> 3] >> (7 - (x & 7))) & 1) ^ invert];
        out[0] = e.red, out[1] = e.green, out[2] = e.blue;
      }
      out -= uint64_t(width) * 3;
    }
    if (pending.mirror) ReversePixels(out, width, form.depth);
    return;
  }
  switch (kind) {
    case pixelkind::kPalette8:
      for (uint32_t x = 0; x < width; ++x) {
        const ColourEntry& e = table[row[x]];
        out[3 * x] = e.red, out[3 * x + 1] = e.green, out[3 * x + 2] = e.blue;
      }
      break;
    case pixelkind::kGray8:
    case pixelkind::kGrayAlpha:
      std::memcpy(out, row, form.rowBytes);
      break;
    case pixelkind::kBgr:
    case pixelkind::kBgra:
      if (pending.swapRedBlue)
        std::memcpy(out, row, form.rowBytes);
      else
        SwapRedBlueRow(row, out, width, form.depth);
      break;
  }
  if (pending.mirror) ReversePixels(out, width, form.depth);
  if (pending.invert && kind != pixelkind::kPalette8) InvertSamples(out, width, form.depth);
}

// Writes in large pieces: rows are gathered into a buffer of a few hundred
// kilobytes (left uninitialised: every byte sent is written first), so a
// page costs a few system calls rather than one per row.
class BlockWriter {
 public:
  explicit BlockWriter(std::FILE* file) : file_(file) {}
  bool Reserve(uint64_t rowBytes) {
    const uint64_t size = std::max<uint64_t>(kBlock, rowBytes);
    if (size <= size_) return true;
    buffer_.reset(new (std::nothrow) uint8_t[size]);
    size_ = buffer_ ? size : 0;
    return buffer_ != nullptr;
  }
  // Room for n bytes (at most the reserved row size) at the end of the buffer.
  uint8_t* Room(uint64_t n) {
    if (used_ + n > size_) Flush();
    uint8_t* p = buffer_.get() + used_;
    used_ += n;
    return p;
  }
  bool Write(const void* data, uint64_t n) {
    Flush();
    if (ok_ && n) ok_ = std::fwrite(data, 1, n, file_) == n;
    return ok_;
  }
  bool Flush() {
    if (ok_ && used_) ok_ = std::fwrite(buffer_.get(), 1, used_, file_) == used_;
    used_ = 0;
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  static constexpr uint64_t kBlock = uint64_t(256) << 10;
  std::FILE* file_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t size_ = 0;
  uint64_t used_ = 0;
  bool ok_ = true;
};

// A page's header, then its rows in file order, from all of the image or
// from a band of it at a time.
class NetpbmRows {
 public:
  NetpbmRows(const ImageBuffer& image, std::FILE* file, ImageFileType type, const DeferredOps& pending)
      : type_(type),
        pending_(pending),
        form_(FormOf(image, type)),
        asStored_(RowsAsStored(image, form_, pending)),
        out_(file),
        file_(file) {}

  // false with errno set when the file refused it.
  bool Header(const ImageBuffer& image) {
    char header[160];
    if (form_.samples == NetpbmForm::kBits)
      std::snprintf(header, sizeof header, "P4\n%u %u\n", image.width(), image.height());
    else if (type_ == ImageFileType::kPnm && form_.depth != 2 && form_.depth != 4)
      std::snprintf(header, sizeof header, "%s\n%u %u\n255\n", form_.depth == 1 ? "P5" : "P6", image.width(),
                    image.height());
    else
      std::snprintf(header, sizeof header, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
                    image.width(), image.height(), form_.depth, form_.samples == NetpbmForm::kBlackWhite ? 1u : 255u,
                    form_.tupleType);
    if (!out_.Reserve(form_.rowBytes)) {
      errno = ENOMEM;
      return false;
    }
    return std::fputs(header, file_) >= 0;
  }

  // File rows [first, first + count); the host rows they show must be in
  // memory.
  bool Rows(const ImageBuffer& image, uint32_t first, uint32_t count) {
    if (count == 0) return out_.ok();
    if (asStored_ && image.rowBytes() == form_.rowBytes && !image.bottomUp() && !pending_.flip) {
      // The host rows are the file's rows, without padding and top-down:
      // the pixel memory goes out as it lies.
      return out_.Write(image.Row(first), form_.rowBytes * count);
    }
    for (uint32_t y = first; y < first + count; ++y) {
      uint8_t* room = out_.Room(form_.rowBytes);
      if (asStored_)
        std::memcpy(room, ShownRow(image, pending_, y), form_.rowBytes);
      else
        ConvertRow(image, form_, pending_, y, room);
      if (!out_.ok()) return false;
    }
    return true;
  }

  bool Flush() { return out_.Flush(); }

 private:
  const ImageFileType type_;
  const DeferredOps pending_;
  const NetpbmForm form_;
  const bool asStored_;
  BlockWriter out_;
  std::FILE* file_;
};

// Writes to an open file; the caller closes it. On failure error says why.
ResultCode WriteNetpbm(const ImageBuffer& image, std::FILE* file, ImageFileType type, const DeferredOps& pending,
                       std::string* error) {
  if (BitsPerPixel(image.pixelKind()) == 0)
    return Refuse(error, "pixel kind " + std::to_string(image.pixelKind()) + " has no PNM or PAM form",
                  err::kCannotWriteKind);
  NetpbmRows rows(image, file, type, pending);
  const bool ok = rows.Header(image) && rows.Rows(image, 0, image.height()) && rows.Flush();
  if (!ok && errno == ENOMEM) return Refuse(error, "no memory for a row", err::kOutOfMemory);
  if (!ok) return Refuse(error, SystemError(errno), err::kImageWriteFailed);
  return rc::kOk;
}

// Kinds that neither form can hold are refused before anything is written.
ResultCode CheckKind(const ImageBuffer& image, ImageFileType type, std::string* error) {
  if (!image.hasPixels()) {
    if (error) *error = "the image has no pixels";
    return err::kNoPixels;
  }
  const uint32_t kind = image.pixelKind();
  const bool writable = type == ImageFileType::kPng ? kind == pixelkind::kBilevel || kind == pixelkind::kPalette8 ||
                                                          kind == pixelkind::kGray8 || kind == pixelkind::kGrayAlpha ||
                                                          kind == pixelkind::kBgr || kind == pixelkind::kBgra
                                                    : BitsPerPixel(kind) != 0;
  if (!writable)
    return Refuse(error,
                  "pixel kind " + std::to_string(kind) +
                      (type == ImageFileType::kPng ? " has no PNG form" : " has no PNM or PAM form"),
                  err::kCannotWriteKind);
  return rc::kOk;
}

ResultCode WriteTo(const ImageBuffer& image, std::FILE* file, ImageFileType type, const DeferredOps& pending,
                   std::string* error) {
  return type == ImageFileType::kPng ? WritePng(image, file, pending, error)
                                     : WriteNetpbm(image, file, type, pending, error);
}

// Opens the file that the rows of a page written while it loads go to. A new
// OUT is written in place; an existing one is left as it is until every row is
// in: the rows go to a new file beside it, with OUT's permissions, which is
// renamed over OUT at the end, so that a load that fails keeps the old file.
std::FILE* OpenRowsFile(const std::string& path, std::string* written, bool* replaces) {
  struct stat old;
  *replaces = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (!*replaces) {
    *written = path;
    return std::fopen(path.c_str(), "wb");
  }
  std::string name = path + ".partial-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return nullptr;
  std::FILE* file = ::fchmod(fd, old.st_mode & 07777) == 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!file) {
    const int e = errno;
    ::close(fd);
    ::unlink(name.c_str());
    errno = e;
    return nullptr;
  }
  *written = name;
  return file;
}

}  // namespace

struct NetpbmFileSink::State {
  std::FILE* file = nullptr;
  std::string written;  // the file the rows go to: OUT, or a new file beside an existing OUT
  bool replaces = false;  // written is renamed over OUT once every row is in
  std::unique_ptr<NetpbmRows> rows;
  bool failed = false;
  int error = 0;
  ColourEntry table[256];
};

NetpbmFileSink::NetpbmFileSink(std::string path, ImageFileType type) : path_(std::move(path)), type_(type) {}

NetpbmFileSink::~NetpbmFileSink() { Discard(); }

bool NetpbmFileSink::Rows(const ImageBuffer& image, uint32_t first, uint32_t count) {
  if (!state_) {
    state_.reset(new (std::nothrow) State);
    if (!state_) return false;
    RegisterHostErrorTexts();
    if (!image.hasPixels() || BitsPerPixel(image.pixelKind()) == 0) {
      state_->failed = true;
      return false;
    }
    if (!adopted_) ops_ = LikelyDeferredOps(image);
    std::memcpy(state_->table, image.image().colourTable, sizeof state_->table);
    state_->file = OpenRowsFile(path_, &state_->written, &state_->replaces);
    if (!state_->file) {
      state_->error = errno;
      state_->failed = true;
      return false;
    }
    state_->rows.reset(new (std::nothrow) NetpbmRows(image, state_->file, type_, ops_));
    if (!state_->rows || !state_->rows->Header(image)) {
      state_->error = state_->rows ? errno : ENOMEM;
      state_->failed = true;
      return false;
    }
  }
  if (state_->failed) return false;
  if (!state_->rows->Rows(image, first, count)) {
    state_->error = errno;
    state_->failed = true;
  }
  return !state_->failed;
}

bool NetpbmFileSink::Holds(const ImageBuffer& image, const DeferredOps& ops) {
  if (!state_) {
    ops_ = ops;
    adopted_ = true;
    return true;
  }
  if (ops.swapRedBlue != ops_.swapRedBlue || ops.invert != ops_.invert || ops.mirror != ops_.mirror ||
      ops.flip != ops_.flip)
    return false;
  return std::memcmp(state_->table, image.image().colourTable, sizeof state_->table) == 0;
}

ResultCode NetpbmFileSink::Close(std::string* error) {
  if (!state_) return Refuse(error, "no rows were written", err::kImageWriteFailed);
  State& st = *state_;
  if (!st.failed && !st.rows->Flush()) {
    st.error = errno;
    st.failed = true;
  }
  if (st.file && std::fclose(st.file) != 0 && !st.failed) {
    st.error = errno;
    st.failed = true;
  }
  st.file = nullptr;
  if (!st.failed && st.replaces && std::rename(st.written.c_str(), path_.c_str()) != 0) {
    st.error = errno;
    st.failed = true;
  }
  if (st.failed) {
    const bool opened = st.rows != nullptr;
    const std::string why = st.error ? SystemError(st.error) : "the rows could not be written";
    const std::string written = st.written;
    state_.reset();
    // A file that could not even be opened is not removed: it is not ours.
    return opened ? Fail(written, error, why) : Refuse(error, why, err::kImageWriteFailed);
  }
  state_.reset();
  return rc::kOk;
}

void NetpbmFileSink::Discard() {
  if (!state_) return;
  const bool opened = state_->file != nullptr;
  if (opened) std::fclose(state_->file);
  const std::string written = state_->written;
  state_.reset();
  if (opened) {
    std::error_code ignored;
    if (std::filesystem::is_regular_file(written, ignored)) std::filesystem::remove(written, ignored);
  }
}

ImageFileType FileTypeForPath(const std::string& path) {
  std::string ext = Lower(std::filesystem::path(path).extension().string());
  if (ext == ".pnm" || ext == ".pbm" || ext == ".pgm" || ext == ".ppm") return ImageFileType::kPnm;
  if (ext == ".pam") return ImageFileType::kPam;
  return ImageFileType::kPng;
}

const char* FileTypeExtension(ImageFileType type) {
  switch (type) {
    case ImageFileType::kPnm:
      return "pnm";
    case ImageFileType::kPam:
      return "pam";
    default:
      return "png";
  }
}

ResultCode WriteImageFile(const ImageBuffer& image, const std::string& path, ImageFileType type, std::string* error,
                          const DeferredOps& pending) {
  RegisterHostErrorTexts();
  ResultCode r = CheckKind(image, type, error);
  if (rc::IsFailure(r)) return r;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return Refuse(error, SystemError(errno), err::kImageWriteFailed);
  std::string why;
  r = WriteTo(image, file, type, pending, &why);
  if (std::fclose(file) != 0 && !rc::IsFailure(r)) {
    why = SystemError(errno);
    r = err::kImageWriteFailed;
  }
  if (rc::IsFailure(r)) {
    Fail(path, error, why);
    return r;
  }
  return rc::kOk;
}

ResultCode WriteImageStream(const ImageBuffer& image, std::FILE* file, ImageFileType type, std::string* error,
                            const DeferredOps& pending) {
  RegisterHostErrorTexts();
  ResultCode r = CheckKind(image, type, error);
  if (rc::IsFailure(r)) return r;
  r = WriteTo(image, file, type, pending, error);
  if (!rc::IsFailure(r) && std::fflush(file) != 0) return Refuse(error, SystemError(errno), err::kImageWriteFailed);
  return r;
}

}  // namespace host
