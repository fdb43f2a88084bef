#include "plugin/operations.h"

#include "container/property_list.h"
#include "container/tiff_document.h"
#include "platform/readable_memory.h"
#include "reading/page_information.h"
#include "reading/page_load.h"

namespace {

// The instance, when it is present and its record readable; else null.
TiffDocument* Validate(void* instance) {
  if (!instance || !IsReadableMemory(instance, sizeof(TiffDocument))) return nullptr;
  return static_cast<TiffDocument*>(instance);
}

void Attach(TiffDocument* doc, HostStream* stream, DCallback* progress) {
  doc->stream = stream;
  doc->progress = progress;
}

}  // namespace

uint32_t ProbeTiff(HostStream* stream) { return Identify(stream, nullptr); }

uint32_t ProbeDng(HostStream* stream) {
  int32_t dng = 0;
  uint32_t result = Identify(stream, &dng);
  if (!dng && (result == 1 || result == 2)) return 3;
  return result;
}

ResultCode CreateInstance(int32_t mode, void** instance) {
  if (!instance) return rc::kInvalidArgument;
  *instance = CreateDocument(mode);
  return rc::kOk;
}

ResultCode DestroyInstance(void* instance) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  DestroyDocument(doc);
  return rc::kOk;
}

ResultCode GetPageCount(void* instance, HostStream* stream, uint32_t* count) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, nullptr);
  return doc->LoadPageTree(count);
}

ResultCode GetPageInfoTiff(void* instance, int32_t page, HostStream* stream, HostImage* image) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, nullptr);
  return DescribePage(doc, page, image);
}

ResultCode GetPageInfoDng(void* instance, int32_t page, HostStream* stream, HostImage* image) {
  ResultCode result = GetPageInfoTiff(instance, page, stream, image);
  if (result != rc::kInvalidArgument && image && image->properties)
    SetIntProperty(image->properties, key::kFormat, int32_t(kFormatIdDng));
  return result;
}

ResultCode LoadPage(void* instance, int32_t page, HostStream* stream, HostImage* image, OperationList* followUps,
                    DCallback* progress) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, progress);
  if (!stream) return rc::kInvalidArgument;
  return LoadPageOperation(doc, page, image, followUps);
}

// Saving and page editing arrive with their own work; until then these
// entries say that the step was never set up, never that it succeeded.

ResultCode PrepareSave(uint32_t count, void**, HostImage**, OperationList**, int32_t* results) {
  if (count && !results) return rc::kInvalidArgument;
  ResultCode last = rc::kOk;
  for (uint32_t i = 0; i < count; ++i) {
    results[i] = int32_t(rc::kNotSetUp);
    last = rc::kNotSetUp;
  }
  return last;
}

ResultCode SavePages(void* instance, HostStream* stream, HostImage**, RowSupplier*, uint64_t*, uint32_t,
                     DCallback* progress) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, progress);
  return rc::kNotSetUp;
}

ResultCode InsertPages(void* instance, int32_t, HostStream* stream, HostImage** images, RowSupplier* suppliers,
                       uint64_t* supplierData, uint32_t count, DCallback* progress) {
  return SavePages(instance, stream, images, suppliers, supplierData, count, progress);
}

ResultCode DeletePages(void* instance, int32_t, uint32_t, HostStream* stream, DCallback* progress) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, progress);
  return rc::kNotSetUp;
}

ResultCode MovePages(void* instance, int32_t, uint32_t, uint32_t, HostStream* stream, DCallback* progress) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, progress);
  return rc::kNotSetUp;
}
