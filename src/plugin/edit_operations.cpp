// InsertPages, DeletePages and MovePages: page editing by relinking IFDs
// (container/page_editing). New pages are always appended at the end of the
// chain by SavePages first and then moved into place.
#include "container/page_editing.h"
#include "plugin/instance.h"
#include "plugin/operations.h"

ResultCode InsertPages(void* instance, int32_t position, HostStream* stream, HostImage** images, RowSupplier* suppliers,
                       uint64_t* supplierData, uint32_t count, DCallback* progress) {
  // A position the pages could not be moved to is refused before they are
  // written.
  if (TiffDocument* doc = Validate(instance)) {
    Attach(doc, stream, progress);
    if (ResultCode r = CheckInsertPosition(doc, position); r != rc::kOk) return r;
  }
  ResultCode r = SavePages(instance, stream, images, suppliers, supplierData, count, progress);
  if (rc::IsFailure(r)) return r;
  // SavePages validated and attached the instance. The new pages stand at the
  // end; a position at or past the old end (a negative one counts as large)
  // leaves them there, which is no range error but the insert itself.
  auto* doc = static_cast<TiffDocument*>(instance);
  const uint32_t total = doc->PageCount();
  const uint32_t oldEnd = total >= count ? total - count : 0;
  if (uint32_t(position) >= oldEnd) return rc::kOk;
  return MovePagesOperation(doc, -1, count, uint32_t(position));
}

ResultCode DeletePages(void* instance, int32_t first, uint32_t count, HostStream* stream, DCallback* progress) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, progress);
  return DeletePagesOperation(doc, first, count);
}

ResultCode MovePages(void* instance, int32_t first, uint32_t count, uint32_t destination, HostStream* stream,
                     DCallback* progress) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, progress);
  return MovePagesOperation(doc, first, count, destination);
}
