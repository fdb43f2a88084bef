// JPEG_Core on libjpeg (the IJG interface of libjpeg-turbo).
//
// libjpeg reports fatal errors through error_exit, which must not return: it
// jumps back (longjmp) to the setjmp of the engine call that is running. Every
// function that sets a jump point holds only plain values (no object with a
// destructor lives across a libjpeg call), and the hooks that libjpeg calls
// back into never call libjpeg themselves, so no destructor is ever skipped.
// Nothing is printed: messages are counted, never formatted.
//
// Quirks of JPEG in TIFF handled here:
// - Without JPEGTables a strip or tile is a whole interchange stream; with it,
//   the tables come first as a table-only stream and the chunks are
//   abbreviated streams that use them. A stream that does not begin with SOI
//   (the codec drops the first chunk's SOI after a table stream) gets one.
// - Tiles at the right and bottom edges are coded at the full tile size: the
//   rows are cropped to the caller's width and height.
// - The colour space comes from the TIFF page, not from JFIF or Adobe markers
//   (photometric RGB pages often carry a JFIF marker, YCbCr pages an Adobe one).
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

// clang-format off
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "platform/codec_library.h"
#include "platform/runtime.h"

namespace {

constexpr uint8_t kSoiMarker = 0xD8;
constexpr uint32_t kInputBlock = 64u << 10;
constexpr uint32_t kOutputBlock = 64u << 10;
// Rows taken from GetRows and handed to libjpeg at once.
constexpr uint32_t kRowsPerWrite = 16;
// Rows handed to one jpeg_read_scanlines call at most.
constexpr uint32_t kMaxRowsPerRead = 16;
// How far ahead of the rows being decoded the memory of rows that lie apart
// is fetched: well inside the first-level data cache.
constexpr uint32_t kPrefetchBytes = 16u << 10;
// Real progressive streams have about ten scans; a stream with hundreds can
// only make the decoder pass over its whole coefficient buffer again and again.
constexpr int kMaxScans = 256;
// Memory a multi-scan stream may take for its whole-image coefficient buffer:
// a floor, plus an amount per compressed byte (a coded bit rate of 1/16 bit per
// sample and component is far below any real image's).
constexpr uint64_t kMemoryFloor = uint64_t(64) << 20;
constexpr uint64_t kMemoryPerInputByte = 256;

struct ErrorState {
  jpeg_error_mgr pub;  // first: libjpeg's pointer to it is a pointer to this
  jmp_buf jump;
  uint32_t warnings;
  int tooManyScans;
};

[[noreturn]] void ErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<ErrorState*>(c->err)->jump, 1); }

void EmitMessage(j_common_ptr c, int level) {
  // Level -1 is a warning (corrupt data); others are trace messages.
  if (level < 0) {
    ++reinterpret_cast<ErrorState*>(c->err)->warnings;
    ++c->err->num_warnings;
  }
}

void OutputMessage(j_common_ptr) {}

void InitErrors(ErrorState* e) {
  jpeg_std_error(&e->pub);
  e->pub.error_exit = ErrorExit;
  e->pub.emit_message = EmitMessage;
  e->pub.output_message = OutputMessage;
  e->warnings = 0;
  e->tooManyScans = 0;
}

ResultCode MapError(const ErrorState* e, bool encoding) {
  if (e->tooManyScans) return rc::kDecompressError;
  switch (e->pub.msg_code) {
    case JERR_OUT_OF_MEMORY:
      return rc::kOutOfMemory;
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_NOT_COMPILED:
      return rc::kUnsupportedCompression;
    default:
      return encoding ? rc::kCompressError : rc::kDecompressError;
  }
}

struct SourceState {
  jpeg_source_mgr pub;  // first
  JPEG_Core* core;
  int atStart;  // no byte of the stream handed to libjpeg yet
  int ended;    // the input gave nothing more
  uint8_t buffer[2 + kInputBlock];
};

struct DecoderState {
  jpeg_decompress_struct cinfo;
  ErrorState error;
  SourceState source;
  jpeg_progress_mgr progress;
  int created;
  int open;  // between jpeg_start_decompress and the end of the stream
  uint32_t frameWidth, frameHeight;
  int rgb;
  uint32_t delivered;  // rows handed to PutRows since the stream opened
  int targetHeld;      // RowTarget gave rows that RowsPlaced has not yet closed
  uint8_t* rows;
  uint64_t rowsSize;
};

void InitSource(j_decompress_ptr c) { reinterpret_cast<SourceState*>(c->src)->core->d_src_init_src(); }

boolean FillInput(j_decompress_ptr c) {
  auto* s = reinterpret_cast<SourceState*>(c->src);
  uint8_t* b = s->buffer + 2;
  uint32_t n = 0;
  if (!s->ended) {
    n = s->core->ReadInput(b, kInputBlock);
    // The first two bytes decide whether the stream has its SOI.
    while (s->atStart && n > 0 && n < 2) {
      uint32_t more = s->core->ReadInput(b + n, kInputBlock - n);
      if (more == 0) break;
      n += more;
    }
    if (n == 0) s->ended = 1;
  }
  if (s->atStart) {
    s->atStart = 0;
    if (n < 2 || b[0] != 0xFF || b[1] != kSoiMarker) {
      b -= 2;
      b[0] = 0xFF;
      b[1] = kSoiMarker;
      n += 2;
    }
  }
  if (n == 0) {
    // No more input: an EOI ends the stream; libjpeg warns where data is
    // missing from a scan.
    b[0] = 0xFF;
    b[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = b;
  s->pub.bytes_in_buffer = n;
  return TRUE;
}

void SkipInput(j_decompress_ptr c, long count) {
  auto* s = reinterpret_cast<SourceState*>(c->src);
  while (count > 0) {
    if (s->pub.bytes_in_buffer == 0) FillInput(c);
    size_t n = s->pub.bytes_in_buffer < size_t(count) ? s->pub.bytes_in_buffer : size_t(count);
    s->pub.next_input_byte += n;
    s->pub.bytes_in_buffer -= n;
    count -= long(n);
    if (s->ended && s->pub.bytes_in_buffer == 0 && count > 0) {
      // Skipping past the end: leave the EOI for the marker reader.
      FillInput(c);
      return;
    }
  }
}

void TermSource(j_decompress_ptr) {}

void Progress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    reinterpret_cast<ErrorState*>(c->err)->tooManyScans = 1;
    ErrorExit(c);
  }
}

// Reads up to `count` rows of `rowBytes` into memory whose rows lie `stride`
// bytes apart; returns the rows read (fewer only when the frame ended).
// Rows that lie apart (a tile narrower than the page) are each a short run of
// cache lines in a memory page of their own, too short for the processor to
// see a stream in and fetch ahead: they are fetched ahead of libjpeg's stores
// here, a bounded number of bytes in advance.
uint32_t ReadRowsInto(j_decompress_ptr c, uint8_t* target, int32_t stride, uint32_t count, uint32_t rowBytes) {
  const uint64_t apart = stride < 0 ? uint64_t(-int64_t(stride)) : uint64_t(stride);
  uint32_t ahead = 0;
  if (apart > rowBytes) {
    ahead = kPrefetchBytes / rowBytes;
    if (ahead < 1) ahead = 1;
    if (ahead > kMaxRowsPerRead) ahead = kMaxRowsPerRead;
  }
  uint32_t got = 0, fetched = 0;
  while (got < count) {
    const uint32_t until = count - got > ahead ? got + ahead : count;
    for (; fetched < until; ++fetched) {
      const uint8_t* row = target + int64_t(fetched) * stride;
      for (uint32_t k = 0; k < rowBytes; k += 64) __builtin_prefetch(row + k, 1, 3);
      __builtin_prefetch(row + rowBytes - 1, 1, 3);
    }
    JSAMPROW pointers[kMaxRowsPerRead];
    uint32_t n = count - got;
    if (n > kMaxRowsPerRead) n = kMaxRowsPerRead;
    for (uint32_t i = 0; i < n; ++i) pointers[i] = target + int64_t(got + i) * stride;
    const uint32_t read = jpeg_read_scanlines(c, pointers, n);
    if (read == 0) break;
    got += read;
  }
  return got;
}

struct EncoderState {
  jpeg_compress_struct cinfo;
  ErrorState error;
  jpeg_destination_mgr dest;
  JPEG_Core* core;
  int created;
  uint8_t* row;
  uint32_t width, height, components;
  uint8_t buffer[kOutputBlock];
};

EncoderState* EncoderOf(j_compress_ptr c) {
  return reinterpret_cast<EncoderState*>(reinterpret_cast<uint8_t*>(c) - offsetof(EncoderState, cinfo));
}

void InitDestination(j_compress_ptr c) {
  EncoderState* s = EncoderOf(c);
  s->dest.next_output_byte = s->buffer;
  s->dest.free_in_buffer = kOutputBlock;
  s->core->d_dst_init_dst();
}

boolean EmptyOutput(j_compress_ptr c) {
  EncoderState* s = EncoderOf(c);
  s->core->WriteOutput(s->buffer, kOutputBlock);
  s->dest.next_output_byte = s->buffer;
  s->dest.free_in_buffer = kOutputBlock;
  return TRUE;
}

void TermDestination(j_compress_ptr c) {
  EncoderState* s = EncoderOf(c);
  const uint32_t n = uint32_t(kOutputBlock - s->dest.free_in_buffer);
  if (n) s->core->WriteOutput(s->buffer, n);
  s->dest.next_output_byte = s->buffer;
  s->dest.free_in_buffer = kOutputBlock;
}

}  // namespace

JPEG_Core::JPEG_Core()
    : sampleBits(8),
      expectedComponents(0),
      maxFrameWidth(0),
      maxFrameHeight(0),
      inputBytesHint(0),
      hookFailed(0),
      decoder(nullptr),
      encoder(nullptr) {}

JPEG_Core::~JPEG_Core() {
  if (auto* s = static_cast<DecoderState*>(decoder)) {
    if (s->created) jpeg_destroy_decompress(&s->cinfo);
    MKfree(s->rows);
    MKfree(s);
  }
  if (auto* s = static_cast<EncoderState*>(encoder)) {
    if (s->created) jpeg_destroy_compress(&s->cinfo);
    MKfree(s->row);
    MKfree(s);
  }
}

void JPEG_Core::d_src_init_src() {
  // A new stream begins: whatever the previous one left in the buffer is not
  // part of it.
  auto* s = static_cast<DecoderState*>(decoder);
  if (!s) return;
  s->source.pub.next_input_byte = s->source.buffer;
  s->source.pub.bytes_in_buffer = 0;
  s->source.atStart = 1;
  s->source.ended = 0;
}

void JPEG_Core::d_dst_init_dst() {}

uint8_t* JPEG_Core::RowTarget(uint32_t, int32_t*) { return nullptr; }
void JPEG_Core::RowsPlaced(uint32_t) {}

ResultCode JPEG_Core::Encode() { return EncodeData(); }

namespace {

// Creates the decompression object; outside any jump point, since
// jpeg_create_decompress itself can fail only for lack of memory.
DecoderState* CreateDecoder(JPEG_Core* core) {
  auto* s = static_cast<DecoderState*>(MKallocI(sizeof(DecoderState), 255));
  if (!s) return nullptr;
  std::memset(static_cast<void*>(s), 0, sizeof(DecoderState));
  InitErrors(&s->error);
  s->cinfo.err = &s->error.pub;
  if (setjmp(s->error.jump)) {
    MKfree(s);
    return nullptr;
  }
  jpeg_create_decompress(&s->cinfo);
  s->created = 1;
  s->source.core = core;
  s->source.pub.init_source = InitSource;
  s->source.pub.fill_input_buffer = FillInput;
  s->source.pub.skip_input_data = SkipInput;
  s->source.pub.resync_to_restart = jpeg_resync_to_restart;
  s->source.pub.term_source = TermSource;
  s->cinfo.src = &s->source.pub;
  s->progress.progress_monitor = Progress;
  s->cinfo.progress = &s->progress;
  return s;
}

}  // namespace

ResultCode JPEG_Core::ReadCommonTables() {
  if (!decoder) decoder = CreateDecoder(this);
  auto* s = static_cast<DecoderState*>(decoder);
  if (!s) return rc::kOutOfMemory;
  if (s->open) {
    jpeg_abort_decompress(&s->cinfo);
    s->open = 0;
  }
  s->error.warnings = 0;
  s->error.tooManyScans = 0;
  if (setjmp(s->error.jump)) {
    const ResultCode r = MapError(&s->error, false);
    jpeg_abort_decompress(&s->cinfo);
    return r;
  }
  const int h = jpeg_read_header(&s->cinfo, FALSE);
  // A table stream that goes on into an image header: its tables are kept,
  // the image is not wanted.
  if (h == JPEG_HEADER_OK) jpeg_abort_decompress(&s->cinfo);
  return rc::kOk;
}

void JPEG_Core::SetFrame(uint32_t width, uint32_t height, int rgb) {
  if (!decoder) decoder = CreateDecoder(this);
  auto* s = static_cast<DecoderState*>(decoder);
  if (!s) return;
  if (s->open) {
    jpeg_abort_decompress(&s->cinfo);
    s->open = 0;
  }
  s->frameWidth = width;
  s->frameHeight = height;
  s->rgb = rgb;
  s->error.warnings = 0;
  s->error.tooManyScans = 0;
}

ResultCode JPEG_Core::DecodeChunck(uint32_t width, uint32_t height, int rgb) {
  SetFrame(width, height, rgb);
  if (!decoder) return rc::kOutOfMemory;
  ResultCode r = Decode(1, height);
  FinishDecompress();
  return r;
}

ResultCode JPEG_Core::FinishDecompress() {
  auto* s = static_cast<DecoderState*>(decoder);
  if (s && s->open) {
    jpeg_abort_decompress(&s->cinfo);
    s->open = 0;
  }
  return rc::kOk;
}

ResultCode JPEG_Core::Decode(int mode, uint32_t rows) {
  auto* s = static_cast<DecoderState*>(decoder);
  if (mode != 1 || !s) return s ? rc::kInvalidArgument : rc::kOutOfMemory;
  jpeg_decompress_struct* c = &s->cinfo;
  if (setjmp(s->error.jump)) {
    const ResultCode r = MapError(&s->error, false);
    if (s->targetHeld) {
      s->targetHeld = 0;
      RowsPlaced(0);
    }
    jpeg_abort_decompress(c);
    s->open = 0;
    return r;
  }
  if (!s->open) {
    if (s->frameWidth == 0 || s->frameHeight == 0) return rc::kInvalidArgument;
    if (jpeg_read_header(c, TRUE) != JPEG_HEADER_OK) {
      jpeg_abort_decompress(c);
      return rc::kDecompressInitError;
    }
    const uint32_t maxWidth = maxFrameWidth ? maxFrameWidth : 65535;
    const uint32_t maxHeight = maxFrameHeight ? maxFrameHeight : 65535;
    // The frame must cover the rows asked for, and may not be larger than the
    // page's chunks: a declared size beyond them is damage, not a reason to
    // allocate.
    bool fits = c->data_precision == sampleBits;
    if (!fits) {
      jpeg_abort_decompress(c);
      return rc::kUnsupportedCompression;
    }
    fits = (expectedComponents == 0 || uint32_t(c->num_components) == expectedComponents) &&
           c->image_width >= s->frameWidth && c->image_width <= maxWidth && c->image_height <= maxHeight;
    if (!fits) {
      jpeg_abort_decompress(c);
      return rc::kDecompressInitError;
    }
    switch (c->num_components) {
      case 1:
        c->jpeg_color_space = JCS_GRAYSCALE;
        c->out_color_space = JCS_GRAYSCALE;
        break;
      case 3:
        c->jpeg_color_space = s->rgb ? JCS_RGB : JCS_YCbCr;
        c->out_color_space = JCS_EXT_BGR;
        break;
      default:
        c->jpeg_color_space = JCS_UNKNOWN;
        c->out_color_space = JCS_UNKNOWN;
        break;
    }
    const uint64_t allowance = kMemoryFloor + kMemoryPerInputByte * inputBytesHint;
    c->mem->max_memory_to_use = long(allowance > (uint64_t(1) << 40) ? (uint64_t(1) << 40) : allowance);
    jpeg_start_decompress(c);
    const uint64_t rowBytes = uint64_t(c->output_width) * uint32_t(c->output_components);
    const uint64_t need = rowBytes * uint32_t(c->rec_outbuf_height);
    if (need > s->rowsSize) {
      auto* grown = static_cast<uint8_t*>(MKreallocI(s->rows, need, 0));
      if (!grown) {
        jpeg_abort_decompress(c);
        return rc::kOutOfMemory;
      }
      s->rows = grown;
      s->rowsSize = need;
    }
    s->open = 1;
    s->delivered = 0;
    hookFailed = 0;
  }
  const uint32_t rowBytes = c->output_width * uint32_t(c->output_components);
  const uint32_t outBytes = s->frameWidth * uint32_t(c->output_components);
  uint32_t wanted = rows;
  while (wanted > 0 && s->delivered < s->frameHeight && c->output_scanline < c->output_height) {
    JSAMPROW pointers[kMaxRowsPerRead];
    uint32_t batch = uint32_t(c->rec_outbuf_height);
    if (batch > kMaxRowsPerRead) batch = kMaxRowsPerRead;
    if (rowBytes == outBytes) {
      // Uncropped rows go straight to the caller's memory where it allows,
      // all the rows still wanted at once: one RowTarget per chunk, not one
      // per row.
      uint32_t n = wanted;
      if (n > s->frameHeight - s->delivered) n = s->frameHeight - s->delivered;
      int32_t stride = 0;
      uint8_t* target = RowTarget(n, &stride);
      if (hookFailed) break;
      if (target) {
        s->targetHeld = 1;
        const uint32_t got = ReadRowsInto(c, target, stride, n, outBytes);
        s->targetHeld = 0;
        RowsPlaced(got);
        if (got == 0 || hookFailed) break;
        s->delivered += got;
        wanted -= got;
        continue;
      }
    }
    for (uint32_t i = 0; i < batch; ++i) pointers[i] = s->rows + uint64_t(i) * rowBytes;
    const uint32_t got = jpeg_read_scanlines(c, pointers, batch);
    if (got == 0) break;
    for (uint32_t i = 0; i < got && wanted > 0 && s->delivered < s->frameHeight; ++i) {
      PutRows(pointers[i], outBytes);
      ++s->delivered;
      --wanted;
      if (hookFailed) break;
    }
    if (hookFailed) break;
  }
  const bool complete = s->delivered >= s->frameHeight || c->output_scanline >= c->output_height;
  const bool damaged = s->error.warnings > 0 || (complete && s->delivered < s->frameHeight);
  if (complete || hookFailed) {
    jpeg_abort_decompress(c);
    s->open = 0;
  }
  return damaged ? rc::kWarnDataEndedEarly : rc::kOk;
}

ResultCode JPEG_Core::EncodeTables(int colour, uint32_t width, uint32_t height, int quality) {
  if (width == 0 || height == 0 || width > 65500 || height > 65500) return rc::kCompressInitError;
  if (!encoder) {
    auto* s = static_cast<EncoderState*>(MKallocI(sizeof(EncoderState), 255));
    if (!s) return rc::kOutOfMemory;
    std::memset(static_cast<void*>(s), 0, offsetof(EncoderState, buffer));
    encoder = s;
  }
  auto* s = static_cast<EncoderState*>(encoder);
  jpeg_compress_struct* c = &s->cinfo;
  if (s->created) {
    jpeg_destroy_compress(c);
    s->created = 0;
  }
  InitErrors(&s->error);
  c->err = &s->error.pub;
  s->core = this;
  s->width = width;
  s->height = height;
  s->components = colour ? 3 : 1;
  hookFailed = 0;
  MKfree(s->row);
  // Colour: kRowsPerWrite rows of the page; grey: one row of blocks (8 rows)
  // at the width of whole blocks (see EncodeData).
  const uint64_t rowBytes = colour ? uint64_t(width) * 3 * kRowsPerWrite : (uint64_t(width) + 7) / 8 * 8 * DCTSIZE;
  s->row = static_cast<uint8_t*>(MKallocI(rowBytes, 255));
  if (!s->row) return rc::kOutOfMemory;
  if (setjmp(s->error.jump)) {
    const ResultCode r = MapError(&s->error, true);
    if (s->created) jpeg_abort_compress(c);
    return r;
  }
  jpeg_create_compress(c);
  s->created = 1;
  s->dest.init_destination = InitDestination;
  s->dest.empty_output_buffer = EmptyOutput;
  s->dest.term_destination = TermDestination;
  c->dest = &s->dest;
  c->image_width = width;
  c->image_height = height;
  c->input_components = int(s->components);
  c->in_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
  jpeg_set_defaults(c);  // YCbCr with 2x2 chroma subsampling for colour
  // The TIFF page says what the data are; markers would only contradict it.
  c->write_JFIF_header = FALSE;
  c->write_Adobe_marker = FALSE;
  jpeg_set_quality(c, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
  jpeg_write_tables(c);
  return hookFailed ? rc::kCompressError : rc::kOk;
}

ResultCode JPEG_Core::EncodeData() {
  auto* s = static_cast<EncoderState*>(encoder);
  if (!s || !s->created || !s->row) return rc::kNotSetUp;
  jpeg_compress_struct* c = &s->cinfo;
  if (setjmp(s->error.jump)) {
    const ResultCode r = MapError(&s->error, true);
    jpeg_abort_compress(c);
    return r;
  }
  // The tables went into the table stream: the image stream refers to them.
  jpeg_suppress_tables(c, TRUE);
  if (s->components == 1) {
    // Grey rows go to libjpeg as the rows of its one component: its colour
    // conversion and downsampling of grey are only copies. The edges are
    // filled as libjpeg fills them, by repeating the last column to whole
    // blocks and the last row to a whole row of blocks, so that the stream is
    // the one jpeg_write_scanlines makes.
    c->raw_data_in = TRUE;
    jpeg_start_compress(c, FALSE);
    const uint32_t padded = uint32_t(c->comp_info[0].width_in_blocks) * DCTSIZE;
    const uint32_t width = s->width;
    if (c->max_v_samp_factor != 1 || padded < width || padded > (uint64_t(width) + 7) / 8 * 8) {
      jpeg_abort_compress(c);
      return rc::kCompressError;
    }
    JSAMPROW rows[DCTSIZE];
    for (uint32_t i = 0; i < DCTSIZE; ++i) rows[i] = s->row + uint64_t(i) * padded;
    JSAMPARRAY planes[1] = {rows};
    while (c->next_scanline < c->image_height) {
      uint32_t n = c->image_height - c->next_scanline;
      if (n > DCTSIZE) n = DCTSIZE;
      for (uint32_t i = 0; i < n; ++i) {
        GetRows(rows[i], width);
        if (hookFailed) {
          jpeg_abort_compress(c);
          return rc::kCompressError;
        }
        if (padded > width) std::memset(rows[i] + width, rows[i][width - 1], padded - width);
      }
      for (uint32_t i = n; i < DCTSIZE; ++i) std::memcpy(rows[i], rows[n - 1], padded);
      if (jpeg_write_raw_data(c, planes, DCTSIZE) == 0) break;
      if (hookFailed) {
        jpeg_abort_compress(c);
        return rc::kCompressError;
      }
    }
    jpeg_finish_compress(c);
    return hookFailed ? rc::kCompressError : rc::kOk;
  }
  jpeg_start_compress(c, FALSE);
  const uint32_t rowBytes = s->width * s->components;
  while (c->next_scanline < c->image_height) {
    uint32_t n = c->image_height - c->next_scanline;
    if (n > kRowsPerWrite) n = kRowsPerWrite;
    GetRows(s->row, rowBytes * n);
    if (hookFailed) {
      jpeg_abort_compress(c);
      return rc::kCompressError;
    }
    JSAMPROW rows[kRowsPerWrite];
    for (uint32_t i = 0; i < n; ++i) rows[i] = s->row + uint64_t(i) * rowBytes;
    uint32_t done = 0;
    while (done < n) {
      const uint32_t wrote = jpeg_write_scanlines(c, rows + done, n - done);
      if (wrote == 0) break;
      done += wrote;
    }
    if (hookFailed) {
      jpeg_abort_compress(c);
      return rc::kCompressError;
    }
  }
  jpeg_finish_compress(c);
  return hookFailed ? rc::kCompressError : rc::kOk;
}
