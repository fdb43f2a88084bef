#include "writing/append_page.h"

#include <cstring>

#include "container/page_editing.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "writing/page_writer.h"
#include "writing/tag_setup.h"

namespace {

// The next-IFD field of a directory in the file: after the entry count the
// IFD holds in the file (its loaded entries are the same ones).
uint64_t LinkFieldOf(const TiffDirectory* d) { return uint64_t(d->ifdOffset) + 2 + 12 * uint64_t(d->entryCount); }

TiffDirectory* LastOfRootChain(TiffDocument* doc) {
  TiffDirectory* d = doc->root;
  while (d && d->next) d = d->next;
  return d;
}

// Reads the 8 header bytes as they are in the stream: valid, and the
// first-IFD offset. LoadPageTree mends an invalid header in memory, so it
// cannot tell.
ResultCode ReadRawHeader(HostStream* s, bool* valid, uint32_t* first) {
  *valid = false;
  *first = 0;
  uint8_t b[8];
  const int64_t r = s->ReadAt(b, 8, 0, 0);
  if (StreamFailed(r)) return StreamCode(r) == rc::kStreamShortRead ? rc::kOk : StreamCode(r);
  TiffHeader h;
  std::memcpy(&h.byteOrder, b, 2);
  std::memcpy(&h.magic, b + 2, 2);
  std::memcpy(&h.firstIfdOffset, b + 4, 4);
  if (h.byteOrder == kByteOrderBig) {
    h.magic = Swap16(h.magic);
    h.firstIfdOffset = Swap32(h.firstIfdOffset);
  }
  *valid = IsValidHeader(h);
  *first = h.firstIfdOffset;
  return rc::kOk;
}

// Does a whole IFD (count, entries, next-IFD field) lie inside the stream at
// the offset? One that does not is a broken link, not a page. A stream that
// fails cannot tell: its failure is returned, never taken for a broken link
// that a new page may replace.
ResultCode IfdFits(TiffDocument* doc, uint32_t offset, bool* fits) {
  *fits = false;
  const int64_t size = doc->StreamSize32();
  if (StreamFailed(size)) return StreamCode(size);
  if (uint64_t(offset) + 2 > uint64_t(size)) return rc::kOk;
  uint8_t n[2];
  const int64_t r = doc->stream->ReadAt(n, 2, 0, offset);
  if (StreamFailed(r)) return StreamCode(r) == rc::kStreamShortRead ? rc::kOk : StreamCode(r);
  const uint32_t entries = doc->IsBigEndian() ? uint32_t(n[0] << 8 | n[1]) : uint32_t(n[0] | n[1] << 8);
  *fits = uint64_t(offset) + 2 + 12 * uint64_t(entries) + 4 <= uint64_t(size);
  return rc::kOk;
}

// Does the file link on from the last page to an IFD the tree did not read?
// The link field as it stands in the file decides.
ResultCode ChainContinuesInFile(TiffDocument* doc, TiffDirectory* last, bool* continues) {
  *continues = false;
  const uint64_t at = LinkFieldOf(last);
  uint8_t b[4];
  const int64_t r = doc->stream->ReadAt(b, 4, 0, int64_t(at));
  if (StreamFailed(r)) return StreamCode(r) == rc::kStreamShortRead ? rc::kOk : StreamCode(r);
  uint32_t link;
  std::memcpy(&link, b, 4);
  if (doc->IsBigEndian()) link = Swap32(link);
  if (link == 0) return rc::kOk;
  bool fits = false;
  if (const ResultCode f = IfdFits(doc, link, &fits); rc::IsFailure(f)) return f;
  if (!fits) return rc::kOk;  // a broken chain, not a page
  const uint32_t pages = doc->PageCount();
  for (uint32_t i = 0; i < pages; ++i)
    if (TiffDirectory* p = doc->PageAt(i); p && p->ifdOffset == link) return rc::kOk;  // a loop
  *continues = true;
  return rc::kOk;
}

// Takes the new directory (root, or the last of root's next chain) out of
// the tree again and destroys it; the directory before it gets its old mark.
void RemoveNewPage(TiffDocument* doc, TiffDirectory* dir, TiffDirectory* before, uint32_t beforeFlags) {
  if (before) {
    before->next = nullptr;
    before->flags = (before->flags & ~dirflag::kNextChanged) | (beforeFlags & dirflag::kNextChanged);
  } else {
    doc->root = nullptr;
  }
  dir->parent = nullptr;
  DestroyDirectory(dir);
  doc->InvalidatePageIndex();
}

}  // namespace

ResultCode AppendPage(TiffDocument* doc, HostImage* image) {
  if (!doc || !doc->stream || !image || !image->properties) return rc::kInvalidArgument;
  // A page without pixels has no valid ImageWidth or ImageLength.
  if (image->width == 0 || image->height == 0) return rc::kInvalidArgument;
  HostStream* s = doc->stream;

  uint32_t count = doc->PageCount();
  if (count == 0) {
    const ResultCode loaded = doc->LoadPageTree(&count);
    if (rc::IsFailure(loaded) || count == 0) {
      // A tree that could not be read for the stream's or memory's sake may
      // hold pages: the header is only replaced where the stream holds none.
      if (IsStreamOrMemoryFailure(loaded)) return loaded;
      bool valid = false;
      uint32_t first = 0;
      if (!rc::IsFailure(loaded)) {
        const ResultCode r = ReadRawHeader(s, &valid, &first);
        if (rc::IsFailure(r)) return r;
      }
      bool fits = false;
      if (valid && first != 0) {
        const ResultCode f = IfdFits(doc, first, &fits);
        if (rc::IsFailure(f)) return f;
      }
      if (fits) return rc::kDirectoryCorrupted;
      doc->header = TiffHeader{kByteOrderLittle, kTiffMagic, 0};
      const ResultCode r = doc->WriteHeader();
      if (rc::IsFailure(r)) return r;
    }
  }

  TiffDirectory* before = LastOfRootChain(doc);
  if (before) {
    bool continues = false;
    const ResultCode r = ChainContinuesInFile(doc, before, &continues);
    if (rc::IsFailure(r)) return r;
    if (continues) return rc::kDirectoryCorrupted;
    // The link written below must not land in another page's directory, as
    // it can in a damaged file whose directories overlap.
    if (InsideAnotherDirectory(doc, before, LinkFieldOf(before))) return rc::kDirectoryCorrupted;
  }
  const uint32_t beforeFlags = before ? before->flags : 0;

  TiffDirectory* dir = CreateDirectory(doc, nullptr);
  if (!dir) return rc::kOutOfMemory;
  AppendDirectory(doc, dir);

  ResultCode r = SetUpPageTags(dir, image);
  if (!rc::IsFailure(r)) r = WritePage(dir, image);
  if (rc::IsFailure(r)) {
    RemoveNewPage(doc, dir, before, beforeFlags);
    doc->ProgressFinish();
    return r;
  }
  // Entries in memory are the page's entries now; reading the page again
  // derives its parameters from them.
  dir->entryCount = uint16_t(dir->entries.count);
  dir->flags = dirflag::kHeaderRead | dirflag::kEntriesLoaded;

  // The one write that makes the page part of the file.
  const uint32_t oldFirst = doc->header.firstIfdOffset;
  const uint32_t oldNext = before ? before->nextIfdOffset : 0;
  uint64_t linkAt;
  if (before && oldFirst != 0) {
    before->nextIfdOffset = dir->ifdOffset;
    linkAt = LinkFieldOf(before);
  } else {
    doc->header.firstIfdOffset = dir->ifdOffset;
    linkAt = 4;
  }
  if (linkAt > 0xFFFFFFFFull - 4) {
    r = rc::kPositionOutOfFile;
  } else {
    const int64_t sought = s->Seek(0, int64_t(linkAt));
    r = StreamFailed(sought) ? StreamCode(sought) : doc->WriteU32(dir->ifdOffset, kCurrentPosition);
  }
  if (rc::IsFailure(r)) {
    doc->header.firstIfdOffset = oldFirst;
    if (before) before->nextIfdOffset = oldNext;
    RemoveNewPage(doc, dir, before, beforeFlags);
    doc->ProgressFinish();
    return r;
  }
  // The link is in the file: the mark of the directory before is not needed
  // for this link (an older mark stays).
  if (before) before->flags = (before->flags & ~dirflag::kNextChanged) | (beforeFlags & dirflag::kNextChanged);
  doc->ProgressFinish();
  return rc::kOk;
}
