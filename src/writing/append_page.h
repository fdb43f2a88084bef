// Appending one page: a new directory at the end of root's next chain, its
// tags set up, its data and IFD written at the end of the stream, and its IFD
// linked into the file by one 4-byte write (the previous IFD's next-IFD field
// or the header's first-IFD field).
#pragma once

#include "platform/host_abi.h"

struct TiffDocument;

// A page whose writing or linking fails is taken out of the tree and
// destroyed again, and the directory before it gets back its old link, so the
// failed page never becomes a link target. Only bytes after the old end of
// the stream are written before the link, so every failure leaves the old
// pages as they were.
//
// An image without a stream, property list, width or height gives
// 0x82660001 before anything is written.
//
// Refused with 0x82662711, before anything is written: a file whose header
// names a first IFD but whose tree gave no pages, and a file whose last page
// links on to an IFD the tree did not read. In both cases the tree reading
// stopped early (a failed seek or read, memory), and linking the new page
// would cut off pages that the file still holds. A link to an IFD that does
// not fit in the stream, or back to a page of the tree (a loop), is a broken
// chain: the new page replaces it.
ResultCode AppendPage(TiffDocument* doc, HostImage* image);
