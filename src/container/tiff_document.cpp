/*
 * Holds one document's header, directory tree and page index, and writes values to the stream in
 * the file's byte order. LoadPageTree reads the header, sets read limits from the stream's size
 * and lets the first directory read the tree; page lookups then go through a flat index built on
 * demand. The stream and progress object are borrowed, so destroying a document frees the tree and
 * the index but merely forgets those two. Identify needs no document: it rates a bare stream and
 * leaves its position moved.
 */
#include "container/tiff_document.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "container/growable_array.h"
#include "container/tiff_directory.h"
#include "platform/runtime.h"

TiffDocument* CreateDocument(int32_t mode) {
  void* block = MKallocI(sizeof(TiffDocument), 255);
  if (!block) return nullptr;
  auto* doc = static_cast<TiffDocument*>(block);
  // No constructor runs on the block. This zero fill supplies the null root, the invalid page
  // index and the unset budgets that the lazy code below tests for.
  std::memset(doc, 0, sizeof(TiffDocument));
  doc->mode = mode;
  return doc;
}

void DestroyDocument(TiffDocument* doc) {
  if (!doc) return;
  DestroyDirectory(doc->root);
  doc->root = nullptr;
  // The index borrows its directories from the tree, so the array alone is freed here.
  MKfree(doc->pageIndex);
  doc->stream = nullptr;
  doc->progress = nullptr;
  doc->mode = 0;
  MKfree(doc);
}

int64_t TiffDocument::StreamSize32() {
  if (!stream) return StreamFailure(rc::kInvalidArgument);
  int64_t r = stream->Size();
  if (StreamFailed(r)) return r;
  // Offsets in this format are 32 bits wide, so bytes beyond that range could not be addressed
  // anyway.
  return r > 0xFFFFFFFFll ? 0xFFFFFFFFll : r;
}

ResultCode TiffDocument::SeekFailure(int64_t seekResult, uint64_t target) {
  const int64_t size = StreamSize32();
  if (StreamFailed(size)) return StreamCode(size);
  // A target equal to the size counts as inside: for a 100-byte stream, 101 gives
  // kPositionOutOfFile, while 100 gives the seek's own code. If the size cannot be read, that
  // failure replaces the seek's.
  return target > uint64_t(size) ? rc::kPositionOutOfFile : StreamCode(seekResult);
}

ResultCode TiffDocument::EnsureReadBudgets() {
  if (budgetsSet) return rc::kOk;
  int64_t size = StreamSize32();
  if (StreamFailed(size)) return StreamCode(size);
  const uint64_t streamSize = uint64_t(size);
  // Every directory needs at least its 6 header bytes somewhere in the file,
  // and real files hold their entries once: beyond these limits a tree can
  // only come from directories shared or overlapping without end.
  directoryBudget = streamSize / 6 + 16;
  // The fixed additions leave room in tiny files. A 6000-byte stream gets 1016 directories, 89536
  // entry bytes and 1516 SubIFD values.
  entryByteBudget = 4 * streamSize + 65536;
  subIfdValueBudget = streamSize / 4 + 16;
  budgetsSet = true;
  return rc::kOk;
}

// ---------------------------------------------------------------------------
// Header and byte-ordered writing.

ResultCode TiffDocument::ReadHeader() {
  if (!stream) return rc::kInvalidArgument;
  uint8_t bytes[8];
  int64_t r = stream->ReadAt(bytes, 8, 0, 0);
  if (StreamFailed(r)) return StreamCode(r);
  std::memcpy(&header.byteOrder, bytes, 2);
  std::memcpy(&header.magic, bytes + 2, 2);
  std::memcpy(&header.firstIfdOffset, bytes + 4, 4);
  // Both bytes of the order mark are equal, so it reads the same in either order and can be tested
  // before anything is swapped. A wrong mark or magic is not an error here; LoadPageTree checks
  // for that.
  if (header.byteOrder == kByteOrderBig) {
    header.magic = Swap16(header.magic);
    header.firstIfdOffset = Swap32(header.firstIfdOffset);
  }
  return rc::kOk;
}

ResultCode TiffDocument::WriteHeader() {
  if (!stream) return rc::kInvalidArgument;
  int64_t r = stream->Seek(0, 0);
  if (StreamFailed(r)) return StreamCode(r);
  uint8_t bytes[8];
  // Swapped copies are written so that the header in memory stays in host order. The order mark
  // needs no swap.
  uint16_t magicOut = IsBigEndian() ? Swap16(header.magic) : header.magic;
  uint32_t offsetOut = IsBigEndian() ? Swap32(header.firstIfdOffset) : header.firstIfdOffset;
  std::memcpy(bytes, &header.byteOrder, 2);
  std::memcpy(bytes + 2, &magicOut, 2);
  std::memcpy(bytes + 4, &offsetOut, 4);
  r = stream->Write(bytes, 8);
  return StreamFailed(r) ? StreamCode(r) : rc::kOk;
}

ResultCode TiffDocument::WriteBytes(const void* bytes, uint32_t count, uint32_t position) {
  if (!stream) return rc::kInvalidArgument;
  if (position != kCurrentPosition) {
    int64_t r = stream->Seek(0, position);
    if (StreamFailed(r)) return StreamCode(r);
  }
  int64_t r = stream->Write(bytes, count);
  return StreamFailed(r) ? StreamCode(r) : rc::kOk;
}

ResultCode TiffDocument::WriteU32(uint32_t value, uint32_t position) {
  if (IsBigEndian()) value = Swap32(value);
  return WriteBytes(&value, 4, position);
}

ResultCode TiffDocument::WriteU16(uint16_t value, uint32_t position) {
  if (IsBigEndian()) value = Swap16(value);
  return WriteBytes(&value, 2, position);
}

ResultCode TiffDocument::WriteU16Array(const uint16_t* values, uint32_t count, uint32_t position) {
  if (!stream) return rc::kInvalidArgument;
  if (!IsBigEndian()) {
    // The byte count must fit 32 bits: 0x80000000 values would otherwise wrap to a write of 0
    // bytes.
    if (uint64_t(count) * 2 > 0xFFFFFFFFull) return rc::kInvalidArgument;
    return WriteBytes(values, count * 2, position);
  }
  if (position != kCurrentPosition) {
    int64_t r = stream->Seek(0, position);
    if (StreamFailed(r)) return StreamCode(r);
  }
  // Swapped in pieces, so that a colour map is a few writes, not one per value.
  uint16_t swapped[512];
  for (uint32_t done = 0; done < count;) {
    // One seek before the loop is enough, since each write continues where the last one ended.
    // 1000 values go out as 512 and then 488; a failure in the second piece leaves the first one
    // written.
    const uint32_t n = std::min<uint32_t>(count - done, 512);
    for (uint32_t i = 0; i < n; ++i) swapped[i] = Swap16(values[done + i]);
    int64_t r = stream->Write(swapped, n * 2);
    if (StreamFailed(r)) return StreamCode(r);
    done += n;
  }
  return rc::kOk;
}

// ---------------------------------------------------------------------------
// Identification.

uint32_t Identify(HostStream* stream, int32_t* dngFlag) {
  if (dngFlag) *dngFlag = 0;
  if (!stream) return 4;
  uint8_t bytes[8];
  if (StreamFailed(stream->ReadAt(bytes, 8, 0, 0))) return 4;
  uint16_t order, magic;
  uint32_t first;
  std::memcpy(&order, bytes, 2);
  std::memcpy(&magic, bytes + 2, 2);
  std::memcpy(&first, bytes + 4, 4);
  const bool big = order == kByteOrderBig;
  if (big) {
    magic = Swap16(magic);
    first = Swap32(first);
  }
  const bool valid = (order == kByteOrderLittle || big) && magic == kTiffMagic;
  bool ifdRead = false;
  bool nextSeekOk = false;
  // Offset 0 means there is no IFD to check, which counts as a successful read, so a valid header
  // alone then rates 1.
  if (first == 0) {
    ifdRead = true;
    nextSeekOk = true;
  } else {
    // A failed seek gives 4 whatever the header says, whereas a failed read after it still lets a
    // valid header rate 3.
    if (StreamFailed(stream->Seek(0, first))) return 4;
    uint16_t n;
    if (!StreamFailed(stream->Read(&n, 2))) {
      if (big) n = Swap16(n);
      if (dngFlag) {
        for (uint32_t i = 0; i < n; ++i) {
          uint8_t entry[12];
          if (StreamFailed(stream->Read(entry, 12))) {
            // A failed entry read is skipped; move on to the next entry.
            if (StreamFailed(stream->Seek(0, int64_t(first) + 2 + 12 * int64_t(i + 1)))) break;
            continue;
          }
          uint16_t t;
          std::memcpy(&t, entry, 2);
          if (big) t = Swap16(t);
          if (t == 50706) {
            *dngFlag = 1;
            break;
          }
        }
      }
      uint32_t next;
      // The link to the next IFD follows the 2-byte count and n entries of 12 bytes: with first 8
      // and n 10 it is at 130. The seek is explicit because the scan above may have stopped early
      // or not run at all. The 64-bit sum cannot wrap.
      if (!StreamFailed(stream->Seek(0, int64_t(first) + 2 + 12 * int64_t(n))) &&
          !StreamFailed(stream->Read(&next, 4))) {
        if (big) next = Swap32(next);
        ifdRead = true;
        nextSeekOk = !StreamFailed(stream->Seek(0, next));
      }
    }
  }
  // Header and IFD are weighed together: a valid header without a readable IFD and a readable IFD
  // under an invalid header both rate 3. With both good, the seek to the next IFD decides between
  // 1 and 2.
  if (valid) {
    if (!ifdRead) return 3;
    return nextSeekOk ? 1 : 2;
  }
  return ifdRead ? 3 : 4;
}

// ---------------------------------------------------------------------------
// Progress.

void TiffDocument::ProgressStart(uint32_t total, uint32_t step) {
  if (progress) progress->Start(total, step);
}

bool TiffDocument::ProgressTick(uint32_t units) { return progress ? progress->Tick(units) != 0 : true; }

void TiffDocument::ProgressFinish() {
  if (progress) progress->Finish();
}

// ---------------------------------------------------------------------------
// Page tree.

void TiffDocument::InvalidatePageIndex() {
  // The old array stays allocated until BuildPageIndex replaces it or the document is destroyed,
  // so test pageIndexValid before using pageIndex.
  pageIndexValid = false;
  pageIndexCount = 0;
}

namespace {

// Fills the document's page index in pre-order (a directory, its sub chain,
// then its next) with an explicit stack, so that deep sub chains and long
// next chains cost no call stack and no walks back up the tree.
bool BuildPageIndex(TiffDocument* doc) {
  GrowableArray<TiffDirectory*> order;
  GrowableArray<TiffDirectory*> stack;
  bool ok = true;
  if (doc->root) ok = stack.Append(doc->root);
  while (ok && stack.count) {
    TiffDirectory* d = stack[--stack.count];
    ok = order.count < 0xFFFFFFFFull && order.Append(d);
    // The sub chain is pushed last so that it is popped first. For A with sub B and next C, the
    // stack holds C, B after A, and the order becomes A, B, C.
    if (ok && d->next) ok = stack.Append(d->next);
    if (ok && d->firstSub) ok = stack.Append(d->firstSub);
  }
  stack.Clear();
  if (!ok) {
    order.Clear();
    return false;
  }
  MKfree(doc->pageIndex);
  // Ownership of the element block passes to the document here, which is why order is not cleared
  // on this path.
  doc->pageIndex = order.elements;
  doc->pageIndexCount = static_cast<uint32_t>(order.count);
  doc->pageIndexValid = true;
  return true;
}

}  // namespace

uint32_t TiffDocument::PageCount() {
  if (!root) return 0;
  // When memory for the index runs out, the pages are counted by walking the tree: slower, but no
  // failure reaches the caller.
  if (!pageIndexValid && !BuildPageIndex(this)) {
    uint32_t n = 0;
    for (TiffDirectory* d = root; d; d = Successor(d)) ++n;
    return n;
  }
  return pageIndexCount;
}

TiffDirectory* TiffDocument::PageAt(uint32_t i) {
  if (!root) return nullptr;
  if (pageIndexValid || BuildPageIndex(this)) return i < pageIndexCount ? pageIndex[i] : nullptr;
  TiffDirectory* d = root;
  while (d && i--) d = Successor(d);
  return d;
}

ResultCode TiffDocument::LoadPageTree(uint32_t* count) {
  if (!count) return rc::kInvalidArgument;
  // A tree that is already loaded is kept, and its count is returned without touching the stream.
  uint32_t existing = PageCount();
  if (existing != 0) {
    *count = existing;
    return rc::kOk;
  }
  if (!stream) return rc::kInvalidArgument;
  ResultCode r = ReadHeader();
  if (r != rc::kOk) return r;
  if (!IsValidHeader(header)) {
    // A bad header is repaired in memory and reading goes on. Any mark other than big-endian
    // becomes little-endian, which matches ReadHeader, as it swapped the offset for the big-endian
    // mark alone.
    if (header.byteOrder != kByteOrderBig) header.byteOrder = kByteOrderLittle;
    header.magic = kTiffMagic;
  }
  *count = 0;
  if (header.firstIfdOffset == 0) return rc::kOk;
  r = EnsureReadBudgets();
  if (rc::IsFailure(r)) return r;
  TiffDirectory* first = CreateDirectory(this, nullptr);
  if (!first) return rc::kOutOfMemory;
  // An index left from an earlier tree would otherwise make PageCount below return the old count.
  InvalidatePageIndex();
  uint32_t counter = 0;
  r = first->ReadDirectoryTree(header.firstIfdOffset, &counter);
  if (rc::IsFailure(r)) {
    DestroyDirectory(first);
    *count = 0;
    // A file whose first directory is damaged has no pages; a stream or
    // memory that failed says nothing of the file: the count fails, and the
    // next one reads the tree afresh, with fresh limits.
    if (!IsStreamOrMemoryFailure(r)) return rc::kOk;
    budgetsSet = false;
    return r;
  }
  // The tree is attached only after a complete read, so a failed one can be destroyed above
  // without leaving root dangling.
  root = first;
  *count = PageCount();
  return rc::kOk;
}
