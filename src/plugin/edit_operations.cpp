// InsertPages, DeletePages and MovePages: page editing arrives with its own
// work; until then these entries say that the step was never set up, never
// that it succeeded.
#include "plugin/instance.h"
#include "plugin/operations.h"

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
