// The fill-order stage: FillOrder 2 stores the first pixel of each byte in
// its least significant bit; the stage reverses the bits of every compressed
// byte so that codecs always see the first bit in the most significant place.
#pragma once

#include "platform/host_abi.h"
#include "reading/stages.h"

struct TiffDirectory;

// Active when the directory's fill order is 2; 0x82660001 for no directory.
ResultCode SetUpFillOrder(FillOrderStage* stage, TiffDirectory* directory);
