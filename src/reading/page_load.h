// Loading the pixels of one page into a host image: the chunk list from the
// strip or tile tags, then for each chunk the codec, the fill-order stage,
// the predictor and the row converter, row by row into the host image's
// locked rows; finally the follow-up operations the host must apply.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

struct TiffDirectory;
struct TiffDocument;
struct ChunkRecord;
class Codec;

// The page-load operation behind LoadPage.
ResultCode LoadPageOperation(TiffDocument* doc, int32_t page, HostImage* image, OperationList* followUps);
ResultCode LoadPageData(TiffDirectory* dir, HostImage* image);
ResultCode BuildChunkList(TiffDirectory* dir);
ResultCode DecodeContiguous(TiffDirectory* dir, HostImage* image);
ResultCode DecodeChunk(TiffDirectory* dir, const ChunkRecord* chunk, Codec* codec, HostImage* image);
ResultCode DecodeSeparatePlanes(TiffDirectory* dir, HostImage* image);
ResultCode DecodeWithPageCodec(TiffDirectory* dir, HostImage* image);

// Progress step for a total: 1 up to 1024 units, else the smallest d >= 2
// with total / d <= 1024.
uint32_t ContiguousProgressStep(uint32_t total);
// Separate planes: 2 up to 1025 units, else the smallest d >= 3 with
// total / d <= 512.
uint32_t PlanarProgressStep(uint32_t total);
