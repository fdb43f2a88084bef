// The host family's codec library (kcodec40): coding engines and helpers.
// Each engine object is a member of the module's codec object, built and
// destroyed with it; the module hands over buffers, calls one coding step and
// reads the engine's counters back.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

#define KCODEC_API __attribute__((visibility("default")))

extern "C" {
// Copies n bytes from src to dst, reversing the bit order of every byte.
// dst may equal src.
KCODEC_API void ReverseBuffer(uint8_t* dst, const uint8_t* src, uint64_t n);

// Replaces the contents of the host's list with count descriptors copied from
// table. flags is passed through by the module and not interpreted. Returns 0,
// kInvalidArgument for a null list (or null table with a non-zero count) and
// kOutOfMemory when the list cannot hold them (it is then left unchanged).
KCODEC_API ResultCode Fill_FormatParameters(FormatParameterList* list, const FormatParameter* table, uint32_t count,
                                            uint32_t flags);
}

// ---------------------------------------------------------------------------
// TIFF LZW (codes of 9 to 12 bits, most significant bit first, with the early
// change of code width; also the old-style least-significant-bit-first streams
// without early change, told apart from the first code).
class KCODEC_API LZW_base {
 public:
  LZW_base();
  ~LZW_base();
  LZW_base(const LZW_base&) = delete;
  LZW_base& operator=(const LZW_base&) = delete;

  // Handed over by the caller; positions count from the pointer last handed over.
  const uint8_t* input;
  uint8_t* output;
  uint32_t inputLength;
  uint32_t outputLength;
  uint32_t inputPosition;
  uint32_t outputPosition;

 protected:
  void* state_;  // engine tables, allocated on first use
};

class KCODEC_API LZWControl : public LZW_base {
 public:
  // Decoding results.
  static constexpr int kInputUsedUp = 1;
  static constexpr int kOutputFull = 2;
  static constexpr int kEndOfInformation = 3;
  static constexpr int kProgress = 5;
  // Encoding results.
  static constexpr int kInputConsumed = 1;
  static constexpr int kEncodeOutputFull = 2;
  static constexpr int kEnded = 6;
  static constexpr int kEncodeOutputFullPending = 8;

  // Starts a new stream; 0 on success.
  int StartDecompress(int mode);
  int Decompress();
  int StartCompress();
  int Compress();
  // Ends the stream: the code of the pending string and the
  // end-of-information code go into the current output buffer (the engine
  // keeps room for them), advancing outputPosition. Returns 0.
  int FinishCompress();
  // Upper bound of the bytes one stream decodes to (0: unknown), read by the
  // next StartDecompress. With it, the engine decodes into a buffer of its
  // own and copies rows out of it.
  void SetExpectedOutput(uint64_t bytes);
  // Inflates a whole zlib stream in one call straight into out. 0 when the
  // stream decoded completely to exactly outLength bytes; otherwise non-zero,
  // the streaming state is untouched and out holds nothing to rely on.
  int DecompressInto(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t outLength);
};

// ---------------------------------------------------------------------------
// zlib streams (RFC 1950 around Deflate data, RFC 1951). Streaming through
// zlib; a stream handed over whole is inflated in one call with libdeflate.
class KCODEC_API DZip {
 public:
  DZip();
  ~DZip();
  DZip(const DZip&) = delete;
  DZip& operator=(const DZip&) = delete;

  // zlib result codes.
  static constexpr int kOk = 0;
  static constexpr int kStreamEnd = 1;
  static constexpr int kDataError = -3;
  static constexpr int kBufferError = -5;
  static constexpr int kFlushSync = 2;
  static constexpr int kFlushFinish = 4;

  int InitDecompress(int windowBits);
  int InitCompress(int level, int method, int windowBits, int memLevel, int strategy);
  // Starts a new stream with the same settings.
  int Reset();
  void SetInBuffer(const uint8_t* data, uint32_t length);
  void SetOutBuffer(uint8_t* data, uint32_t length);
  int Decompress(int flush);
  int Compress(int flush);
  // Skips to the next full-flush point after a data error.
  int DecompressSync();
  int End();
  // Upper bound of the bytes one stream decodes to (0: unknown). With it, a
  // stream handed over whole is inflated in one call.
  void SetExpectedOutput(uint64_t bytes);
  // Inflates a whole zlib stream in one call straight into out. 0 when the
  // stream decoded completely to exactly outLength bytes; otherwise non-zero,
  // the streaming state is untouched and out holds nothing to rely on.
  int DecompressInto(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t outLength);
  // Bytes that CompressInto may need for inLength bytes of input (0: too
  // large to compress in one call).
  static uint64_t CompressBound(uint64_t inLength);
  // Compresses in as one complete zlib stream in one call (level as
  // InitCompress's; -1 the default), independent of any streaming state.
  // 0 and *produced bytes of out on success; non-zero when out is too small
  // or memory ran out.
  int CompressInto(const uint8_t* in, uint64_t inLength, uint8_t* out, uint64_t capacity, int level,
                   uint64_t* produced);

  uint32_t RemainingInput() const;
  uint32_t RemainingOutput() const;

 private:
  void* state_;
};

// ---------------------------------------------------------------------------
// JPEG (ITU-T T.81) with 8-bit samples: baseline, extended, progressive and
// arithmetic-coded streams are read, baseline streams written. The engine
// pulls compressed bytes and pushes decoded rows (or pulls rows and pushes
// compressed bytes) through four hooks that the deriving codec implements.
// libjpeg never ends the process nor prints: its failures come back as result
// codes, its warnings on corrupt data as 0x42662715.
//
// Decoded rows: one sample per pixel for one component; blue, green, red for
// three (from YCbCr, or from RGB when the caller says so); the stored samples
// unconverted for any other count. Rows handed to the encoder: grey, or blue,
// green, red (coded as YCbCr with 2x2 chroma subsampling).
class KCODEC_API JPEG_Core {
 public:
  JPEG_Core();
  virtual ~JPEG_Core();
  JPEG_Core(const JPEG_Core&) = delete;
  JPEG_Core& operator=(const JPEG_Core&) = delete;

  // Decodes up to `rows` more rows of the current stream (mode 1), starting
  // the stream when none is open; the rows are SetFrame's width and go to
  // PutRows. 0 when done, 0x42662715 when the data ended or was damaged
  // (rows decoded so far were delivered), negative on a failure.
  virtual ResultCode Decode(int mode, uint32_t rows);
  // Encoding step of EncodeData, kept for the codec's interface; returns
  // EncodeData().
  virtual ResultCode Encode();

  // Hooks.
  virtual void WriteOutput(const uint8_t* bytes, uint32_t length) = 0;
  virtual void GetRows(uint8_t* destination, uint32_t length) = 0;
  // Returns the bytes supplied; 0 ends the input.
  virtual uint32_t ReadInput(uint8_t* destination, uint32_t capacity) = 0;
  virtual void PutRows(const uint8_t* bytes, uint32_t length) = 0;
  // Where `count` decoded rows may go straight, in the engine's output
  // layout and the caller's row width (null: through PutRows); *stride is the
  // distance between rows. RowsPlaced follows with the rows actually written
  // (0 when decoding stopped).
  virtual uint8_t* RowTarget(uint32_t count, int32_t* stride);
  virtual void RowsPlaced(uint32_t count);
  // Called when a stream's input begins and when its output begins.
  virtual void d_src_init_src();
  virtual void d_dst_init_dst();

  // Reads a table-only stream (quantisation and Huffman tables kept for the
  // streams that follow). Input that ends without EOI ends the tables, and no
  // input at all is an empty table stream: both succeed.
  ResultCode ReadCommonTables();
  // Decodes one stream whose rows are cropped to `width` pixels and `height`
  // rows (a tile at the right or bottom edge is coded at the full tile size);
  // rgb: three components are RGB, not YCbCr.
  ResultCode DecodeChunck(uint32_t width, uint32_t height, int rgb);
  // Ends the open stream, if any.
  ResultCode FinishDecompress();
  // Width, height and colour of the stream that Decode reads.
  void SetFrame(uint32_t width, uint32_t height, int rgb);

  // Writes a table-only stream for the page (colour: 1 for three components,
  // 0 for grey) at the quality (1 to 100), then keeps the encoder ready.
  ResultCode EncodeTables(int colour, uint32_t width, uint32_t height, int quality);
  // Writes the page's stream (without the tables written before), taking
  // `height` rows of `width` pixels through GetRows.
  ResultCode EncodeData();

  // Bits per sample that the caller codes; streams of another precision are
  // refused with 0x82660006.
  int sampleBits;
  // Components every decoded stream must have (0: any).
  uint32_t expectedComponents;
  // The largest frame a stream may declare (0: no limit beyond 65535).
  uint32_t maxFrameWidth, maxFrameHeight;
  // Compressed bytes the stream has at most, for the bound on the memory a
  // multi-scan stream may take (0: unknown).
  uint64_t inputBytesHint;
  // Set by a hook whose work failed (the codec keeps the failure): the engine
  // stops at once.
  int hookFailed;

 protected:
  void* decoder;  // libjpeg decompression state, created on first use
  void* encoder;  // libjpeg compression state, created by EncodeTables
};

// ---------------------------------------------------------------------------
// Fax coding: ITU-T T.4 one-dimensional (Modified Huffman) and
// two-dimensional (Modified READ) coding, and T.6 (Modified Modified READ).
// Pixels are 1 bit, most significant bit first; a 0 bit is what a white run
// codes, whatever the page's photometric interpretation.
//
// Decoding: modeFlags, SetSize(width, rows), PreDecode() once per strip or
// tile, then Decode() with the input and output members handed over. The
// engine keeps its own place in the input (a piece is used up when Decode
// asks for more) and writes each row at output + outputBytes: a row starts by
// clearing its bytes, and outputBytes moves on by the row's bytes when the
// row is complete. pixelsProduced is what the last call added to the row.
//
// Encoding: modeFlags with kEncoding, SetSize(width, rows of the page),
// PreEncode(), then Encode() per row (input = the row, inputLength = width in
// pixels); the output buffer is filled across rows, outputBytes says how far.
class KCODEC_API DSCCITTCodec {
 public:
  DSCCITTCodec();
  ~DSCCITTCodec();
  DSCCITTCodec(const DSCCITTCodec&) = delete;
  DSCCITTCodec& operator=(const DSCCITTCodec&) = delete;

  // Mode flags.
  static constexpr uint32_t kByteAligned = 0x0001;     // MH rows start on a byte; G3: EOLs end on one
  static constexpr uint32_t kWordAligned = 0x0002;     // rows start on a 16-bit word
  static constexpr uint32_t kBaseFlag = 0x0008;
  static constexpr uint32_t kWhiteIsZero = 0x0040;     // informational: the coded bits do not depend on it
  static constexpr uint32_t kEolCodes = 0x0080;        // T.4 with EOL codes
  static constexpr uint32_t kOneDimensional = 0x0200;  // Modified Huffman rows
  static constexpr uint32_t kTwoDimensional = 0x0400;  // Modified READ rows (T.6 when kEolCodes is clear)
  static constexpr uint32_t kEndsAtLastPixel = 0x0800; // no EOL follows a row
  static constexpr uint32_t kUncompressedMode = 0x1000;
  static constexpr uint32_t kEncoding = 0x2000;

  // Decode() results.
  static constexpr int kNeedsInput = 1;
  static constexpr int kRowComplete = 2;
  static constexpr int kEndOfData = 3;   // RTC or EOFB
  static constexpr int kCorrupt = 4;     // damaged data and no EOL to resynchronise at
  // Encode() results.
  static constexpr int kFinished = 0;    // the last row of the page is coded and written
  static constexpr int kInputConsumed = 1;
  static constexpr int kOutputFull = 2;  // the output buffer is completely full
  static constexpr int kEncodeFailed = 4;

  uint32_t modeFlags;
  uint32_t pixelsProduced;
  uint32_t inputBits;  // always 0: the engine consumes whole bytes and keeps their bits
  uint32_t inputBytes;
  const uint8_t* input;
  uint32_t inputLength;
  uint32_t outputBits;  // always 0: partly filled bytes stay in the engine until the page ends
  uint32_t outputBytes;
  uint8_t* output;
  uint32_t outputLength;

  // 0 on success; non-zero when the width is 0 or the engine's memory
  // cannot be had (the next Pre* call then fails too).
  int SetSize(uint32_t width, uint32_t rows);
  int PreDecode();
  int Decode();
  int PreEncode();
  int Encode();
  // The strip has no more data. A row that has all its pixels and only waits
  // for the EOL after it (T.4 with EOL codes) is complete: kRowComplete, as
  // from Decode. Otherwise kNeedsInput: the row, if begun, lacks pixels.
  int DataEnded();

 private:
  void* state_;
};

// ---------------------------------------------------------------------------
// Zstandard frames (RFC 8878). Decoding only. Streaming through the library's
// decompression context with the runtime's allocator; a frame handed over
// whole is decoded in one call straight into the caller's memory.
class KCODEC_API DZstd {
 public:
  DZstd();
  ~DZstd();
  DZstd(const DZstd&) = delete;
  DZstd& operator=(const DZstd&) = delete;

  // Decompress() results.
  static constexpr int kOk = 0;           // progress; call again
  static constexpr int kStreamEnd = 1;    // the frame is complete and flushed
  static constexpr int kDataError = -3;   // damaged frame, or one that needs more memory than allowed
  static constexpr int kMemoryError = -4; // the runtime's allocator refused the decoder's memory
  static constexpr int kBufferError = -5; // no progress: the input is used up (or no output space)

  // 0 on success.
  int InitDecompress();
  // Starts a new frame.
  int Reset();
  // The largest window a streamed frame may declare, in bytes (rounded up to
  // a power of two, from 1 KiB to 128 MiB); a frame that declares more is
  // damaged for Decompress. Frames decoded whole need no window of their own.
  void SetWindowLimit(uint64_t bytes);
  void SetInBuffer(const uint8_t* data, uint32_t length);
  void SetOutBuffer(uint8_t* data, uint32_t length);
  int Decompress();
  int End();
  // Decodes the frames of in straight into out. 0 when they decoded
  // completely to exactly outLength bytes; otherwise non-zero, the streaming
  // state is untouched and out holds nothing to rely on.
  int DecompressInto(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t outLength);
  // The same for frames that decode to at most capacity bytes; *produced
  // tells how many they gave.
  int DecompressAll(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t capacity, uint64_t* produced);

  uint32_t RemainingInput() const;
  uint32_t RemainingOutput() const;

 private:
  void* state_;
};

// ---------------------------------------------------------------------------
// .xz streams with LZMA2 data (and the other filters of the format). Decoding
// only, with the runtime's allocator and a bound on the decoder's memory.
class KCODEC_API DLzma {
 public:
  DLzma();
  ~DLzma();
  DLzma(const DLzma&) = delete;
  DLzma& operator=(const DLzma&) = delete;

  static constexpr int kOk = 0;
  static constexpr int kStreamEnd = 1;
  static constexpr int kDataError = -3;   // damaged, unsupported, or over the memory bound
  static constexpr int kMemoryError = -4; // the runtime's allocator refused the decoder's memory
  static constexpr int kBufferError = -5; // no progress: the input is used up (or no output space)

  // memoryLimit: the most the decoder may allocate for one stream. 0 on success.
  int InitDecompress(uint64_t memoryLimit);
  int Reset();
  void SetInBuffer(const uint8_t* data, uint32_t length);
  void SetOutBuffer(uint8_t* data, uint32_t length);
  int Decompress();
  int End();
  // As DZstd::DecompressInto and DecompressAll, for one .xz stream.
  int DecompressInto(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t outLength);
  int DecompressAll(const uint8_t* in, uint32_t inLength, uint8_t* out, uint64_t capacity, uint64_t* produced);

  uint32_t RemainingInput() const;
  uint32_t RemainingOutput() const;

 private:
  void* state_;
};

// ---------------------------------------------------------------------------
// WebP images (RIFF container, VP8 lossy or VP8L lossless data, optional
// alpha), decoded to 8-bit RGB or RGBA rows. Incremental: the caller reads
// the image's size from its first bytes, hands over memory for the decoded
// rows, then appends input; the rows decoded so far can be used at once.
class KCODEC_API DWebP {
 public:
  DWebP();
  ~DWebP();
  DWebP(const DWebP&) = delete;
  DWebP& operator=(const DWebP&) = delete;

  static constexpr int kComplete = 0;   // the image is decoded
  static constexpr int kNeedsInput = 1; // more input is needed
  static constexpr int kDataError = -3; // not WebP, damaged, or unsupported

  // Reads the size of the image from its first bytes: kComplete with the
  // size, kNeedsInput when the bytes do not reach that far, or kDataError.
  static int GetSize(const uint8_t* data, uint32_t length, uint32_t* width, uint32_t* height);
  // Starts decoding into output: rows of `channels` (3 or 4) bytes a pixel,
  // `stride` bytes apart, at least height x stride bytes in all. 0 on success.
  int Start(uint8_t* output, uint64_t size, uint32_t stride, int channels);
  // Hands over the next bytes of the image (copied by the engine).
  int Append(const uint8_t* data, uint32_t length);
  // Rows of the image complete in the output so far.
  uint32_t RowsDone() const;
  // Ends the image being decoded, if any.
  void End();
  // Decodes a whole image in one call into output as Start describes; 0 when
  // it decoded completely, else non-zero (output holds nothing to rely on).
  static int DecodeInto(const uint8_t* in, uint32_t inLength, uint8_t* output, uint64_t size, uint32_t stride,
                        int channels);

 private:
  void* state_;
};
