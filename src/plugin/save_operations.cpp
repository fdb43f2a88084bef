// PrepareSave and SavePages: saving arrives with its own work; until then
// these entries say that the step was never set up, never that it succeeded.
#include "plugin/instance.h"
#include "plugin/operations.h"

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
