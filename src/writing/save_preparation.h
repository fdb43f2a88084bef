// Save preparation: settles the save options of one target image, states the
// pixel format the host must deliver its rows in, and lists the whole-image
// operations the host applies before it saves.
#pragma once

#include "platform/host_abi.h"

// Runs the preparation for one item; the source image is not read. A missing
// target, property list or operation list gives 0x82660001 and changes
// nothing; otherwise the result is 0.
ResultCode Prepare(const void* source, HostImage* target, OperationList* operations);
