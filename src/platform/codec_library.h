// The host family's codec library (kcodec40): coding engines and helpers.
// The engines (LZW, Deflate, CCITT, JPEG) join this header with their codecs.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

#define KCODEC_API __attribute__((visibility("default")))

extern "C" {
// Copies n bytes from src to dst, reversing the bit order of every byte.
// dst may equal src.
KCODEC_API void ReverseBuffer(uint8_t* dst, const uint8_t* src, uint64_t n);

// Replaces the contents of the host's list with count descriptors copied from
// table. flags is passed through by the module and not interpreted. Returns 0,
// kInvalidArgument for a null list (or null table with a non-zero count) and
// kOutOfMemory when the list cannot hold them (it is then left unchanged).
KCODEC_API ResultCode Fill_FormatParameters(FormatParameterList* list, const FormatParameter* table,
                                            uint32_t count, uint32_t flags);
}
