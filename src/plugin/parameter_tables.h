// Parameter tables of the two formats: the information set (what page
// information reports about a page) and the save-option set (what the host may
// ask before saving, as a tree where the image type selects further options).
// All tables are static and read-only; the host gets copies of the top-level
// descriptors, whose pointers lead into these tables.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

constexpr uint32_t kTiffInformationCount = 17;
constexpr uint32_t kTiffSaveOptionCount = 13;
constexpr uint32_t kDngInformationCount = 20;
constexpr uint32_t kDngSaveOptionCount = 13;

extern const FormatParameter kTiffInformation[kTiffInformationCount];
extern const FormatParameter kTiffSaveOptions[kTiffSaveOptionCount];
extern const FormatParameter kDngInformation[kDngInformationCount];
extern const FormatParameter kDngSaveOptions[kDngSaveOptionCount];

// GetParameters of each format (descriptor offset 88). Replaces the contents
// of list with the information set when full != 0, else with the save-option
// set; flags is passed through to Fill_FormatParameters, whose result is
// returned (0, kInvalidArgument for a null list, kOutOfMemory).
ResultCode GetParametersTiff(FormatParameterList* list, uint32_t flags, int32_t full);
ResultCode GetParametersDng(FormatParameterList* list, uint32_t flags, int32_t full);
