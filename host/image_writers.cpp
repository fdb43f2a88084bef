#include "host/image_writers.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "host/host_errors.h"

namespace host {
namespace {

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
// PNG. libpng reports errors by longjmp; the function that calls it holds no
// object with a destructor, and everything it needs comes in this record.
struct PngJob {
  std::FILE* file;
  const ImageBuffer* image;
  int colourType;
  int bitDepth;
  bool bgr;  // kinds 5 and 6 hold blue first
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
  for (uint32_t y = 0; y < image.height(); ++y) png_write_row(png, image.Row(y));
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
ResultCode WritePng(const ImageBuffer& image, std::FILE* file, std::string* error) {
  PngJob job{};
  job.image = &image;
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
      job.bgr = true;
      break;
    case pixelkind::kBgra:
      job.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
      job.bgr = true;
      break;
    default:
      return Refuse(error, "pixel kind " + std::to_string(image.pixelKind()) + " has no PNG form",
                    err::kCannotWriteKind);
  }
  for (int i = 0; i < job.paletteSize; ++i) {
    const ColourEntry& e = image.image().colourTable[i];
    job.palette[i] = {e.red, e.green, e.blue};
  }
  job.file = file;
  if (!RunPngWriter(&job)) return Refuse(error, job.message[0] ? job.message : "libpng could not write the image", err::kImageWriteFailed);
  return rc::kOk;
}

// ----------------------------------------------------------------------------
// PNM and PAM: a text header, then rows of 8-bit samples.

// Samples per pixel written for a kind, and the PAM tuple type.
struct NetpbmForm {
  uint32_t depth;
  const char* tupleType;
};

NetpbmForm FormOf(uint32_t kind) {
  switch (kind) {
    case pixelkind::kGray8:
      return {1, "GRAYSCALE"};
    case pixelkind::kGrayAlpha:
      return {2, "GRAYSCALE_ALPHA"};
    case pixelkind::kBgra:
      return {4, "RGB_ALPHA"};
    default:  // bilevel and palette through their colour table, BGR
      return {3, "RGB"};
  }
}

// One host row as the file's samples.
void ConvertRow(const ImageBuffer& image, uint32_t y, uint8_t* out) {
  const uint8_t* row = image.Row(y);
  const ColourEntry* table = image.image().colourTable;
  const uint32_t width = image.width();
  switch (image.pixelKind()) {
    case pixelkind::kBilevel:
      for (uint32_t x = 0; x < width; ++x, out += 3) {
        const ColourEntry& e = table[(row[x >> 3] >> (7 - (x & 7))) & 1];
        out[0] = e.red, out[1] = e.green, out[2] = e.blue;
      }
      break;
    case pixelkind::kPalette8:
      for (uint32_t x = 0; x < width; ++x, out += 3) {
        const ColourEntry& e = table[row[x]];
        out[0] = e.red, out[1] = e.green, out[2] = e.blue;
      }
      break;
    case pixelkind::kGray8:
      std::memcpy(out, row, width);
      break;
    case pixelkind::kGrayAlpha:
      std::memcpy(out, row, size_t(width) * 2);
      break;
    case pixelkind::kBgr:
      for (uint32_t x = 0; x < width; ++x, out += 3, row += 3) out[0] = row[2], out[1] = row[1], out[2] = row[0];
      break;
    case pixelkind::kBgra:
      for (uint32_t x = 0; x < width; ++x, out += 4, row += 4)
        out[0] = row[2], out[1] = row[1], out[2] = row[0], out[3] = row[3];
      break;
  }
}

// Writes to an open file; the caller closes it. On failure error says why.
ResultCode WriteNetpbm(const ImageBuffer& image, std::FILE* file, ImageFileType type, std::string* error) {
  if (BitsPerPixel(image.pixelKind()) == 0)
    return Refuse(error, "pixel kind " + std::to_string(image.pixelKind()) + " has no PNM or PAM form",
                  err::kCannotWriteKind);
  const NetpbmForm form = FormOf(image.pixelKind());
  char header[160];
  if (type == ImageFileType::kPnm && form.depth != 2 && form.depth != 4)
    std::snprintf(header, sizeof header, "%s\n%u %u\n255\n", form.depth == 1 ? "P5" : "P6", image.width(),
                  image.height());
  else
    std::snprintf(header, sizeof header, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                  image.width(), image.height(), form.depth, form.tupleType);
  std::vector<uint8_t> line;
  try {
    line.resize(size_t(image.width()) * form.depth);
  } catch (const std::bad_alloc&) {
    return Refuse(error, "no memory for a row", err::kOutOfMemory);
  }
  bool ok = std::fputs(header, file) >= 0;
  for (uint32_t y = 0; ok && y < image.height(); ++y) {
    ConvertRow(image, y, line.data());
    ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  }
  if (!ok) return Refuse(error, std::strerror(errno), err::kImageWriteFailed);
  return rc::kOk;
}

// Kinds that neither form can hold are refused before anything is written.
ResultCode CheckKind(const ImageBuffer& image, ImageFileType type, std::string* error) {
  if (!image.hasPixels()) {
    if (error) *error = "the image has no pixels";
    return err::kNoPixels;
  }
  const uint32_t kind = image.pixelKind();
  const bool writable = type == ImageFileType::kPng
                            ? kind == pixelkind::kBilevel || kind == pixelkind::kPalette8 || kind == pixelkind::kGray8 ||
                                  kind == pixelkind::kGrayAlpha || kind == pixelkind::kBgr || kind == pixelkind::kBgra
                            : BitsPerPixel(kind) != 0;
  if (!writable)
    return Refuse(error,
                  "pixel kind " + std::to_string(kind) + (type == ImageFileType::kPng ? " has no PNG form" : " has no PNM or PAM form"),
                  err::kCannotWriteKind);
  return rc::kOk;
}

ResultCode WriteTo(const ImageBuffer& image, std::FILE* file, ImageFileType type, std::string* error) {
  return type == ImageFileType::kPng ? WritePng(image, file, error) : WriteNetpbm(image, file, type, error);
}

}  // namespace

ImageFileType FileTypeForPath(const std::string& path) {
  std::string ext = Lower(std::filesystem::path(path).extension().string());
  if (ext == ".pnm" || ext == ".pgm" || ext == ".ppm") return ImageFileType::kPnm;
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

ResultCode WriteImageFile(const ImageBuffer& image, const std::string& path, ImageFileType type, std::string* error) {
  RegisterHostErrorTexts();
  ResultCode r = CheckKind(image, type, error);
  if (rc::IsFailure(r)) return r;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return Refuse(error, std::strerror(errno), err::kImageWriteFailed);
  std::string why;
  r = WriteTo(image, file, type, &why);
  if (std::fclose(file) != 0 && !rc::IsFailure(r)) {
    why = std::strerror(errno);
    r = err::kImageWriteFailed;
  }
  if (rc::IsFailure(r)) {
    Fail(path, error, why);
    return r;
  }
  return rc::kOk;
}

ResultCode WriteImageStream(const ImageBuffer& image, std::FILE* file, ImageFileType type, std::string* error) {
  RegisterHostErrorTexts();
  ResultCode r = CheckKind(image, type, error);
  if (rc::IsFailure(r)) return r;
  r = WriteTo(image, file, type, error);
  if (!rc::IsFailure(r) && std::fflush(file) != 0) return Refuse(error, std::strerror(errno), err::kImageWriteFailed);
  return r;
}

}  // namespace host
