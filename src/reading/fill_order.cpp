/*
 * Installs the bit-reversing function for fill order 2 and clears the stage otherwise, so a null
 * owner means an inactive stage.
 */
#include "reading/fill_order.h"

#include "container/tiff_directory.h"
#include "platform/codec_library.h"

ResultCode SetUpFillOrder(FillOrderStage* stage, TiffDirectory* directory) {
  if (!directory) return rc::kInvalidArgument;
  if (directory->fillOrder == 2) {
    stage->owner = directory;
    stage->function = ReverseBuffer;
  } else {
    stage->owner = nullptr;
    stage->function = nullptr;
  }
  return rc::kOk;
}
