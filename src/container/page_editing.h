// Changes to the pages of a document: appending, deleting and moving pages by
// editing the directory tree in memory and rewriting only the 4-byte link
// fields and the header in the file. New pages' data and IFDs are appended at
// the end of the stream by the page writer.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

struct TiffDirectory;
struct TiffDocument;

// Tree edits (marks 0x1000 / 0x2000 on the directories whose links change);
// each drops the document's page index.
// The directory becomes root when there is none, else it is linked after the
// last directory of root's next chain.
void AppendDirectory(TiffDocument* doc, TiffDirectory* dir);
// Links dir after the last directory of anchor's next chain.
void AppendToChain(TiffDirectory* anchor, TiffDirectory* dir);
// Links dir just before anchor in anchor's chain (dir becomes root when
// anchor was root).
void InsertBefore(TiffDocument* doc, TiffDirectory* anchor, TiffDirectory* dir);
// Takes dir out of the tree; returns the directory that took its place.
TiffDirectory* Unlink(TiffDocument* doc, TiffDirectory* dir);

// Document operations.
ResultCode DeletePagesOperation(TiffDocument* doc, int32_t first, uint32_t count);
ResultCode MovePagesOperation(TiffDocument* doc, int32_t first, uint32_t count, uint32_t destination);
ResultCode RewriteLinks(TiffDocument* doc);
// Whether the pages' directories lie apart in the file and from its header.
// In a damaged file one may start inside another or inside the header, or the
// same directory be reached twice; a link
// written into one would then change another page, so edits that rewrite
// links are refused on such files with kDirectoryCorrupted.
ResultCode CheckDirectoriesApart(TiffDocument* doc);
// Whether the 4 bytes at position lie inside the directory of a page other
// than owner.
bool InsideAnotherDirectory(TiffDocument* doc, const TiffDirectory* owner, uint64_t position);
// Whether new pages may be moved to position: not when the page there lies in
// the chains of a SubIFDs array of two or more values (kUnsupportedLayout), nor
// when the pages' directories overlap (kDirectoryCorrupted).
// Reads the page tree when needed; a tree that cannot be read is no reason.
ResultCode CheckInsertPosition(TiffDocument* doc, int32_t position);
