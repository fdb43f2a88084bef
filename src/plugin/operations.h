// Entry points of the operation tables. Each validates the instance (present
// and readable), attaches the call's stream and progress object to it, and
// hands over to the document, page-reading or page-writing code.
#pragma once

#include "platform/host_abi.h"

// Identification result 1..4 without the DNG test.
uint32_t ProbeTiff(HostStream* stream);
// With the DNG test: 1 and 2 become 3 when the first IFD has no DNGVersion.
uint32_t ProbeDng(HostStream* stream);
// Stores a new instance (null when memory ran out) through *instance; 0.
ResultCode CreateInstance(int32_t mode, void** instance);
ResultCode DestroyInstance(void* instance);
// Reads the page tree on first use; *count receives the number of pages.
ResultCode GetPageCount(void* instance, HostStream* stream, uint32_t* count);
// Describes a page; "FMT " becomes "TIFF" or, for the DNG table, "DNG ".
ResultCode GetPageInfoTiff(void* instance, int32_t page, HostStream* stream, HostImage* image);
ResultCode GetPageInfoDng(void* instance, int32_t page, HostStream* stream, HostImage* image);
ResultCode LoadPage(void* instance, int32_t page, HostStream* stream, HostImage* image, OperationList* followUps,
                    DCallback* progress);
// Settles save options for each target; results[i] per item; the last
// failure, or 0.
ResultCode PrepareSave(uint32_t count, void** sources, HostImage** targets, OperationList** lists,
                       int32_t* results);
ResultCode SavePages(void* instance, HostStream* stream, HostImage** images, RowSupplier* suppliers,
                     uint64_t* supplierData, uint32_t count, DCallback* progress);
ResultCode InsertPages(void* instance, int32_t position, HostStream* stream, HostImage** images,
                       RowSupplier* suppliers, uint64_t* supplierData, uint32_t count, DCallback* progress);
ResultCode DeletePages(void* instance, int32_t first, uint32_t count, HostStream* stream, DCallback* progress);
ResultCode MovePages(void* instance, int32_t first, uint32_t count, uint32_t destination, HostStream* stream,
                     DCallback* progress);
