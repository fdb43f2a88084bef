// One opened file and the module instance that reads it: probes with both
// formats, takes the best (lowest) result, DNG on a tie, and drives the chosen
// format's operation table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/followups.h"
#include "host/format_module.h"
#include "host/image_buffer.h"
#include "host/stream.h"

namespace host {

// Identification results 1 (certain) .. 4 (not this format).
struct ProbeResult {
  uint32_t tiff = 4;
  uint32_t dng = 4;
  // format::kDng or format::kTiff: the better result, DNG on a tie.
  uint32_t best() const { return dng <= tiff ? format::kDng : format::kTiff; }
  uint32_t bestResult() const { return dng <= tiff ? dng : tiff; }
};
constexpr uint32_t kNotThisFormat = 4;

// Runs both formats' Probe on the stream (each from position 0).
ProbeResult ProbeStream(const FormatModule& module, HostStream& stream);

struct LoadOptions {
  // false: the raw load, pixels as the module delivered them (for tests).
  bool applyFollowUps = true;
  bool bottomUp = false;
  // Pixel memory one page may take; larger pages fail with err::kImageTooLarge.
  uint64_t maxPixelBytes = kDefaultPixelLimit;
  // When given, the follow-ups that the writer of the image can carry out on
  // its way out are left to it (see DeferredOps) instead of done in place;
  // the image alone then does not show the page until they are.
  DeferredOps* deferred = nullptr;
  // When given (with deferred), the pixels are a band (ImageBuffer::
  // AllocateBand) whose rows go to the sink as the module finishes them. The
  // load then fails with err::kRowsWrittenOut when the band was abandoned or
  // an operation it left cannot be deferred (the caller loads the page again
  // without a sink); otherwise the caller checks the sink's rows against
  // deferred and ends the band (ImageBuffer::FinishBand).
  RowSink* sink = nullptr;
};

class Document {
 public:
  // Opens the file read-only (or read-write), probes it and creates an
  // instance of the chosen format. A file that neither format recognises
  // (best result 4) gives err::kNotTiffOrDng.
  static ResultCode OpenFile(const FormatModule& module, const std::string& path, bool writable,
                             std::unique_ptr<Document>& out);
  // The same over a stream the caller keeps alive for the document's lifetime.
  static ResultCode OpenStream(const FormatModule& module, HostStream& stream, std::unique_ptr<Document>& out);
  // The same with the given format's instance (format::kDng or kTiff),
  // whatever the probe said; the probe's results are still recorded.
  static ResultCode OpenStreamAs(const FormatModule& module, HostStream& stream, uint32_t format,
                                 std::unique_ptr<Document>& out);
  // A new, empty TIFF file (truncated when it exists) to save pages into; no
  // probe, the TIFF format's instance.
  static ResultCode CreateFile(const FormatModule& module, const std::string& path, std::unique_ptr<Document>& out);
  // The same over an empty stream the caller keeps alive.
  static ResultCode CreateOnStream(const FormatModule& module, HostStream& stream, std::unique_ptr<Document>& out);
  ~Document();  // destroys the instance
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const ProbeResult& probe() const { return probe_; }
  uint32_t formatIndex() const { return format_; }
  const FormatDescriptor& descriptor() const { return module_.descriptor(format_); }
  const FormatOperations& operations() const { return module_.operations(format_); }
  HostStream& stream() { return *stream_; }

  // GetPageCount: its result (warnings included) and the count.
  ResultCode PageCount(uint32_t* count);
  // GetPageInfo for a page into the image's record; the caller resets the
  // image between pages (ImageBuffer::Reset).
  ResultCode PageInfo(int32_t page, ImageBuffer& image);
  // Loads a page: resets the image, describes the page into it, allocates
  // pixels for the described kind and size, calls LoadPage with a fresh
  // follow-up list and applies the list to the image. PageCount must have
  // been called once before. The result is the first failure of these steps,
  // else the load's result or, when that is 0, the description's warning:
  // a warning means the pixels are there but may be incomplete. listed (when
  // given) receives the follow-up codes the module appended.
  ResultCode LoadPage(int32_t page, ImageBuffer& image, DCallback* progress = nullptr, const LoadOptions& options = {},
                      std::vector<uint32_t>* listed = nullptr);

  // Page writing through the operation table. Each image holds converted
  // pixels and the record and options PrepareSave left (ConvertForSave); its
  // rows are supplied by SupplyRow over a cursor per image.
  // SavePages appends the images as new pages at the end.
  // With a gate, the images' rows are still being filled (see RowGate).
  ResultCode SavePages(const std::vector<ImageBuffer*>& images, DCallback* progress = nullptr,
                       const RowGate* gate = nullptr);
  // InsertPages appends them and moves them to start at position.
  ResultCode InsertPages(int32_t position, const std::vector<ImageBuffer*>& images, DCallback* progress = nullptr);
  // DeletePages: count pages from first; first -1 means the last count pages.
  ResultCode DeletePages(int32_t first, uint32_t count, DCallback* progress = nullptr);
  // MovePages: count pages from first to start before page destination (the
  // page count: to the end).
  ResultCode MovePages(int32_t first, uint32_t count, uint32_t destination, DCallback* progress = nullptr);

 private:
  Document(const FormatModule& module, HostStream* stream, std::unique_ptr<Stream> owned)
      : module_(module), stream_(stream), owned_(std::move(owned)) {}
  // format: the one to use, or format::kCount for the probe's best.
  static ResultCode Create(const FormatModule& module, HostStream* stream, std::unique_ptr<Stream> owned,
                           std::unique_ptr<Document>& out, uint32_t format = format::kCount);
  static ResultCode CreateNew(const FormatModule& module, HostStream* stream, std::unique_ptr<Stream> owned,
                              std::unique_ptr<Document>& out);

  const FormatModule& module_;
  HostStream* stream_;
  std::unique_ptr<Stream> owned_;
  ProbeResult probe_;
  uint32_t format_ = format::kTiff;
  void* instance_ = nullptr;
};

}  // namespace host
