// PrepareSave and SavePages: the entries of saving. PrepareSave settles each
// target on its own; SavePages appends the images as new pages, one after
// the other, and stops at the first page that fails.
#include "container/tiff_document.h"
#include "plugin/instance.h"
#include "plugin/operations.h"
#include "writing/append_page.h"
#include "writing/save_preparation.h"

ResultCode PrepareSave(uint32_t count, void** sources, HostImage** targets, OperationList** lists, int32_t* results) {
  if (count && (!results || !targets || !lists)) return rc::kInvalidArgument;
  ResultCode last = rc::kOk;
  for (uint32_t i = 0; i < count; ++i) {
    const ResultCode r = Prepare(sources ? sources[i] : nullptr, targets[i], lists[i]);
    results[i] = int32_t(r);
    if (rc::IsFailure(r)) last = r;
  }
  return last;
}

ResultCode SavePages(void* instance, HostStream* stream, HostImage** images, RowSupplier* suppliers,
                     uint64_t* supplierData, uint32_t count, DCallback* progress) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, progress);
  if (!stream || !images || !suppliers || !supplierData) return rc::kInvalidArgument;
  for (uint32_t i = 0; i < count; ++i) {
    doc->rowSupplier = suppliers[i];
    doc->supplierData = supplierData[i];
    const ResultCode r = AppendPage(doc, images[i]);
    // A page's warning is not passed on.
    if (rc::IsFailure(r)) return r;
  }
  return rc::kOk;
}
