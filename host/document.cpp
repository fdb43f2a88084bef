/*
 * Opens or creates a document on a stream and passes page work to the operation table of the
 * chosen format. Opening probes the stream before a module instance is made, while creating goes
 * straight to the TIFF table. The instance and the stream are then handed to each page operation.
 * Loading describes the page, allocates pixels, lets the module fill them and then deals with the
 * follow-up list. Saving and inserting turn the images into parallel arrays from which the module
 * pulls rows.
 */
#include "host/document.h"

#include <new>

#include "host/file_stream.h"
#include "host/followups.h"
#include "host/host_errors.h"
#include "host/save_preparation.h"
#include "platform/runtime.h"

namespace host {

// A probe may leave the stream anywhere, so the position is set back to 0 before each one and
// again for whatever reads next.
ProbeResult ProbeStream(const FormatModule& module, HostStream& stream) {
  ProbeResult r;
  stream.Seek(0, 0);
  r.tiff = module.operations(format::kTiff).probe(&stream);
  stream.Seek(0, 0);
  r.dng = module.operations(format::kDng).probe(&stream);
  stream.Seek(0, 0);
  return r;
}

ResultCode Document::OpenFile(const FormatModule& module, const std::string& path, bool writable,
                              std::unique_ptr<Document>& out) {
  out.reset();
  std::unique_ptr<FileStream> file;
  ResultCode r = FileStream::Open(path, writable ? FileStream::Mode::kReadWrite : FileStream::Mode::kRead, file);
  if (rc::IsFailure(r)) return r;
  // The raw pointer is taken before the call below because argument evaluation order is
  // unspecified: file.get() beside std::move(file) could yield null.
  HostStream* raw = file.get();
  return Create(module, raw, std::move(file), out);
}

ResultCode Document::OpenStream(const FormatModule& module, HostStream& stream, std::unique_ptr<Document>& out) {
  out.reset();
  return Create(module, &stream, nullptr, out);
}

ResultCode Document::OpenStreamAs(const FormatModule& module, HostStream& stream, uint32_t format,
                                  std::unique_ptr<Document>& out) {
  out.reset();
  if (format >= format::kCount) return err::kNotTiffOrDng;
  return Create(module, &stream, nullptr, out, format);
}

// Works on a local document and hands it over as the last step, so a failure leaves out empty, as
// the callers reset it. Failing before the instance exists is harmless, since the destructor skips
// a null instance. The default format, kCount, is no valid index and means that the probe decides.
ResultCode Document::Create(const FormatModule& module, HostStream* stream, std::unique_ptr<Stream> owned,
                            std::unique_ptr<Document>& out, uint32_t format) {
  RegisterHostErrorTexts();
  std::unique_ptr<Document> d(new (std::nothrow) Document(module, stream, std::move(owned)));
  if (!d) return err::kOutOfMemory;
  d->probe_ = ProbeStream(module, *stream);
  if (format < format::kCount) {
    d->format_ = format;
  } else {
    // With tiff 4 and dng 4 the best result is 4 and the stream is refused; with tiff 2 and dng 4
    // the document becomes TIFF.
    if (d->probe_.bestResult() >= kNotThisFormat) return err::kNotTiffOrDng;
    d->format_ = d->probe_.best();
  }
  ResultCode r = d->operations().createInstance(0, &d->instance_);
  if (rc::IsFailure(r)) return r;
  if (!d->instance_) return err::kNoInstance;
  out = std::move(d);
  return rc::kOk;
}

ResultCode Document::CreateFile(const FormatModule& module, const std::string& path, std::unique_ptr<Document>& out) {
  out.reset();
  std::unique_ptr<FileStream> file;
  ResultCode r = FileStream::Open(path, FileStream::Mode::kCreate, file);
  if (rc::IsFailure(r)) return r;
  HostStream* raw = file.get();
  return CreateNew(module, raw, std::move(file), out);
}

ResultCode Document::CreateOnStream(const FormatModule& module, HostStream& stream, std::unique_ptr<Document>& out) {
  out.reset();
  return CreateNew(module, &stream, nullptr, out);
}

ResultCode Document::CreateNew(const FormatModule& module, HostStream* stream, std::unique_ptr<Stream> owned,
                               std::unique_ptr<Document>& out) {
  RegisterHostErrorTexts();
  std::unique_ptr<Document> d(new (std::nothrow) Document(module, stream, std::move(owned)));
  if (!d) return err::kOutOfMemory;
  d->format_ = format::kTiff;
  ResultCode r = d->operations().createInstance(0, &d->instance_);
  if (rc::IsFailure(r)) return r;
  if (!d->instance_) return err::kNoInstance;
  out = std::move(d);
  return rc::kOk;
}

// The body runs before the members are destroyed, so an owned stream is still open while the
// module tears down its instance.
Document::~Document() {
  if (instance_) operations().destroyInstance(instance_);
}

// The count is zeroed first, so a call that fails without setting it leaves 0 rather than a stale
// number.
ResultCode Document::PageCount(uint32_t* count) {
  *count = 0;
  return operations().getPageCount(instance_, stream_, count);
}

ResultCode Document::PageInfo(int32_t page, ImageBuffer& image) {
  return operations().getPageInfo(instance_, page, stream_, image.record());
}

namespace {

// Stands in when the caller gives no progress object: the module then still
// has one to start, tick and finish.
class NoProgress final : public DCallback {};

// The follow-up list the module grows with the runtime allocator.
struct FollowUpList {
  OperationList list{nullptr, 0, 0};
  ~FollowUpList() { MKfree(list.elements); }
};

}  // namespace

ResultCode Document::LoadPage(int32_t page, ImageBuffer& image, DCallback* progress, const LoadOptions& options,
                              std::vector<uint32_t>* listed) {
  if (listed) listed->clear();
  if (options.deferred) *options.deferred = DeferredOps{};
  image.Reset();
  if (!operations().loadPage) return err::kOperationMissing;
  ResultCode info = PageInfo(page, image);
  if (rc::IsFailure(info)) return info;
  const HostImage& h = image.image();
  // The module's description comes from the file, so an unknown pixel kind, an empty page or one
  // over the limit is turned away before pixels are allocated.
  if (BitsPerPixel(h.pixelKind) == 0 || h.width == 0 || h.height == 0) return err::kBadImageDescription;
  if (ImageBuffer::PixelBytes(h.pixelKind, h.width, h.height) > options.maxPixelBytes) return err::kImageTooLarge;
  // A sink takes effect only together with deferral, follow-ups and top-down rows; otherwise the
  // load quietly uses a whole-page buffer.
  const bool banded = options.sink && options.deferred && options.applyFollowUps && !options.bottomUp;
  ResultCode r = banded ? image.AllocateBand(options.sink) : image.AllocateDescribed(options.bottomUp);
  if (rc::IsFailure(r)) return r;

  NoProgress none;
  DCallback* callback = progress ? progress : &none;
  // Declared outside the call because the list is read several times below; its destructor frees
  // the elements on every return path.
  FollowUpList followUps;
  ResultCode loaded = operations().loadPage(instance_, page, stream_, image.record(), &followUps.list, callback);
  if (listed)
    for (uint64_t i = 0; i < followUps.list.count; ++i) listed->push_back(followUps.list.elements[i].code);
  // This comes before the check of the load's own result: an abandoned band reports
  // kRowsWrittenOut even if the module failed too, which tells the caller to retry without a sink.
  // A failed load whose band was not abandoned falls through and returns the module's code.
  if (banded && (image.bandAbandoned() || (!rc::IsFailure(loaded) && !AllDeferrable(image, followUps.list)))) {
    image.AbandonBand();
    if (followUps.list.count) callback->Finish();  // left open for the follow-ups
    return err::kRowsWrittenOut;
  }
  if (rc::IsFailure(loaded)) return loaded;
  if (options.applyFollowUps) {
    // The progress object goes along because the module leaves it open when it lists follow-ups.
    r = options.deferred ? ApplyFollowUps(image, followUps.list, callback, options.maxPixelBytes, *options.deferred)
                         : ApplyFollowUps(image, followUps.list, callback, options.maxPixelBytes);
    if (rc::IsFailure(r)) return r;
  } else if (followUps.list.count) {
    callback->Finish();  // the module leaves the progress open for the follow-ups
  }
  return loaded ? loaded : info;
}

namespace {

// Records, suppliers and cursors for one SavePages or InsertPages call.
struct SaveBatch {
  // The cursors are sized once, up front, because data keeps their addresses as integers; growing
  // the vector later would leave those dangling. Entry i of all four vectors belongs to image i,
  // and the batch must live until the module call returns.
  explicit SaveBatch(const std::vector<ImageBuffer*>& images, const RowGate* gate = nullptr) : cursors(images.size()) {
    for (size_t i = 0; i < images.size(); ++i) {
      cursors[i].image = images[i];
      cursors[i].gate = gate;
      records.push_back(images[i]->record());
      suppliers.push_back(SupplyRow);
      data.push_back(reinterpret_cast<uint64_t>(&cursors[i]));
    }
  }
  std::vector<RowCursor> cursors;
  std::vector<HostImage*> records;
  std::vector<RowSupplier> suppliers;
  std::vector<uint64_t> data;
};

}  // namespace

// All images are checked before the module is called, so one image without pixels refuses the
// whole batch with nothing written.
ResultCode Document::SavePages(const std::vector<ImageBuffer*>& images, DCallback* progress, const RowGate* gate) {
  if (!operations().savePages) return err::kOperationMissing;
  for (ImageBuffer* image : images)
    if (!image->hasPixels()) return err::kNoPixels;
  NoProgress none;
  SaveBatch batch(images, gate);
  return operations().savePages(instance_, stream_, batch.records.data(), batch.suppliers.data(), batch.data.data(),
                                uint32_t(images.size()), progress ? progress : &none);
}

ResultCode Document::InsertPages(int32_t position, const std::vector<ImageBuffer*>& images, DCallback* progress) {
  if (!operations().insertPages) return err::kOperationMissing;
  for (ImageBuffer* image : images)
    if (!image->hasPixels()) return err::kNoPixels;
  NoProgress none;
  // No gate is passed, so the cursors carry null and the rows must already be complete, unlike in
  // SavePages.
  SaveBatch batch(images);
  return operations().insertPages(instance_, position, stream_, batch.records.data(), batch.suppliers.data(),
                                  batch.data.data(), uint32_t(images.size()), progress ? progress : &none);
}

ResultCode Document::DeletePages(int32_t first, uint32_t count, DCallback* progress) {
  if (!operations().deletePages) return err::kOperationMissing;
  NoProgress none;
  return operations().deletePages(instance_, first, count, stream_, progress ? progress : &none);
}

ResultCode Document::MovePages(int32_t first, uint32_t count, uint32_t destination, DCallback* progress) {
  if (!operations().movePages) return err::kOperationMissing;
  NoProgress none;
  return operations().movePages(instance_, first, count, destination, stream_, progress ? progress : &none);
}

}  // namespace host
