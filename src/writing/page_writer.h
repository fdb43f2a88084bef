// The page writer: appends one new page at the end of the stream as a single
// strip, then the entry values that do not fit in their entries, then the
// IFD, each part starting where the previous one ended. The rows come from
// the document's row supplier.
#pragma once

#include "platform/host_abi.h"

struct TiffDirectory;
struct TiffEntry;
struct Property;

// Writes the set-up page; the IFD's position is left in ifdOffset. The end
// seek and every position query are checked: a failure ends the page before
// anything is written at an unknown place.
ResultCode WritePage(TiffDirectory* directory, HostImage* image);
// The compressed rows at the stream's current position through a row codec;
// JPEG pages go to EncodeWithPageCodec. Pages whose bits per pixel are not
// their samples' sum fail with 0x82660013 before any byte is written.
ResultCode EncodeStrip(TiffDirectory* directory, HostImage* image);
ResultCode EncodeWithPageCodec(TiffDirectory* directory, HostImage* image);
// The text of the property with a zero byte: inside the entry when it fits in
// 4 bytes, else written at the current position.
ResultCode WriteTextValue(TiffEntry* entry, const Property* text, HostStream* stream);
// The IFD at the current position: entry count, entries, next-IFD offset.
ResultCode WriteDirectory(TiffDirectory* directory);
