#include "container/page_editing.h"

#include <cstdlib>
#include <cstring>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"

void AppendToChain(TiffDirectory* anchor, TiffDirectory* dir) {
  TiffDirectory* last = anchor;
  while (last->next) last = last->next;
  last->next = dir;
  last->flags |= dirflag::kNextChanged;
  dir->parent = last;
  if (anchor->document) anchor->document->InvalidatePageIndex();
}

void AppendDirectory(TiffDocument* doc, TiffDirectory* dir) {
  if (!doc->root) {
    doc->root = dir;
    dir->parent = nullptr;
    doc->InvalidatePageIndex();
    return;
  }
  AppendToChain(doc->root, dir);
}

namespace {

// The link of dir's parent (or the document's root) that points at dir is
// redirected to target; the parent gets the mark of the link it changed.
void Redirect(TiffDocument* doc, TiffDirectory* dir, TiffDirectory* target) {
  TiffDirectory* p = dir->parent;
  if (!p) {
    if (doc && doc->root == dir) doc->root = target;
  } else if (p->firstSub == dir) {
    p->firstSub = target;
    p->flags |= dirflag::kSubChanged;
  } else {
    p->next = target;
    p->flags |= dirflag::kNextChanged;
  }
  if (target) target->parent = p;
}

}  // namespace

void InsertBefore(TiffDocument* doc, TiffDirectory* anchor, TiffDirectory* dir) {
  Redirect(doc, anchor, dir);
  dir->next = anchor;
  dir->flags |= dirflag::kNextChanged;
  anchor->parent = dir;
  if (doc) doc->InvalidatePageIndex();
}

TiffDirectory* Unlink(TiffDocument* doc, TiffDirectory* dir) {
  TiffDirectory* result;
  if (TiffDirectory* sub = dir->firstSub) {
    // The sub chain takes the directory's place; its next chain follows the
    // sub chain.
    Redirect(doc, dir, sub);
    TiffDirectory* after = dir->next;
    dir->firstSub = nullptr;
    dir->next = nullptr;
    if (after) AppendToChain(sub, after);
    dir->flags |= dirflag::kNextChanged | dirflag::kSubChanged;
    result = sub;
  } else {
    result = dir->next;
    Redirect(doc, dir, result);
    dir->next = nullptr;
    dir->flags |= dirflag::kNextChanged;
  }
  dir->parent = nullptr;
  if (doc) doc->InvalidatePageIndex();
  return result;
}

// ---------------------------------------------------------------------------
// Link rewriting.
//
// The links are written one at a time, so a failed write leaves the file
// between two states. The order is chosen on a model of the links as they
// stand in the file: a write is taken only when no page that readers reach
// now becomes unreachable by it (along the next chain from the header, and
// along next and SubIFDs links together). Where no such write is left, as
// when pages move, the chain's end is first pointed at a page that is to be
// relinked: readers cut the loop this makes, so the chain still lists every
// page, and the last write of the rewrite clears that link again.

namespace {

struct LinkNode {
  TiffDirectory* dir;
  uint32_t offset;
  uint32_t fileNext;  // next-IFD value as it stands in the file
  uint32_t fileSub;   // SubIFDs value as it stands in the file
  bool isPage;        // in the tree (not a directory being deleted)
};

struct OffsetIndex {
  uint32_t offset;
  uint32_t node;
};

int CompareOffsetIndex(const void* a, const void* b) {
  uint32_t x = static_cast<const OffsetIndex*>(a)->offset, y = static_cast<const OffsetIndex*>(b)->offset;
  return x < y ? -1 : x > y ? 1 : 0;
}

constexpr int64_t kHeaderWrite = -1;
constexpr uint8_t kReachMain = 1;  // on the next chain from the header
constexpr uint8_t kReachAny = 2;   // through next and SubIFDs links

class LinkModel {
 public:
  ~LinkModel() {
    MKfree(nodes_);
    MKfree(index_);
    MKfree(stack_);
    MKfree(before_);
    MKfree(after_);
  }

  bool Build(TiffDocument* doc, TiffDirectory** extra, uint32_t extraCount) {
    const uint64_t pages = doc->PageCount();
    const uint64_t n = pages + extraCount;
    if (n > 0x3FFFFFFF) return false;
    count_ = uint32_t(n);
    nodes_ = static_cast<LinkNode*>(MKallocI((n + 1) * sizeof(LinkNode), 255));
    index_ = static_cast<OffsetIndex*>(MKallocI((n + 1) * sizeof(OffsetIndex), 255));
    stack_ = static_cast<int64_t*>(MKallocI((2 * n + 2) * sizeof(int64_t), 255));
    before_ = static_cast<uint8_t*>(MKallocI(n + 1, 255));
    after_ = static_cast<uint8_t*>(MKallocI(n + 1, 255));
    if (!nodes_ || !index_ || !stack_ || !before_ || !after_) return false;
    for (uint64_t i = 0; i < n; ++i) {
      TiffDirectory* d = i < pages ? doc->PageAt(uint32_t(i)) : extra[i - pages];
      if (!d) return false;
      nodes_[i] = LinkNode{d, d->ifdOffset, d->nextIfdOffset, d->subIfdOffset, i < pages};
      index_[i] = OffsetIndex{d->ifdOffset, uint32_t(i)};
    }
    std::qsort(index_, n, sizeof(OffsetIndex), CompareOffsetIndex);
    header_ = doc->header.firstIfdOffset;
    return true;
  }

  uint32_t Count() const { return count_; }
  LinkNode& Node(uint32_t i) { return nodes_[i]; }
  uint32_t& Header() { return header_; }

  // Node of the IFD at offset, or -1.
  int64_t Find(uint32_t offset) const {
    if (offset == 0) return -1;
    uint64_t lo = 0, hi = count_;
    while (lo < hi) {
      uint64_t mid = (lo + hi) / 2;
      if (index_[mid].offset < offset)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < count_ && index_[lo].offset == offset ? int64_t(index_[lo].node) : -1;
  }

  // Reach of every node with the current links; returns the last node of the
  // next chain from the header (-1 for none).
  int64_t Reach(uint8_t* out) {
    std::memset(out, 0, count_ + 1);
    int64_t last = -1;
    for (int64_t i = Find(header_); i >= 0 && !(out[i] & kReachMain); i = Find(nodes_[i].fileNext)) {
      out[i] |= kReachMain;
      last = i;
    }
    uint64_t top = 0;
    stack_[top++] = Find(header_);
    while (top) {
      int64_t i = stack_[--top];
      if (i < 0 || (out[i] & kReachAny)) continue;
      out[i] |= kReachAny;
      stack_[top++] = Find(nodes_[i].fileNext);
      stack_[top++] = Find(nodes_[i].fileSub);
    }
    return last;
  }

  // Whether setting a link of the model (a node's next or SubIFDs value, or
  // the header) to value loses no page that is reached now. The model is left
  // unchanged.
  bool Keeps(uint32_t& link, uint32_t value) {
    const uint32_t old = link;
    Reach(before_);
    link = value;
    Reach(after_);
    link = old;
    for (uint32_t i = 0; i < count_; ++i)
      if (nodes_[i].isPage && (before_[i] & ~after_[i])) return false;
    return true;
  }

  int64_t ChainEnd() { return Reach(before_); }

 private:
  LinkNode* nodes_ = nullptr;
  OffsetIndex* index_ = nullptr;
  int64_t* stack_ = nullptr;
  uint8_t* before_ = nullptr;
  uint8_t* after_ = nullptr;
  uint32_t count_ = 0;
  uint32_t header_ = 0;
};

uint32_t FinalNext(const TiffDirectory* d) { return d->next ? d->next->ifdOffset : 0; }
uint32_t FinalSub(const TiffDirectory* d) { return d->firstSub ? d->firstSub->ifdOffset : 0; }

// File position of the value of a directory's SubIFDs entry when it holds one
// IFD offset inside the entry (the only form tree reading follows), else 0.
uint64_t SubLinkPosition(const TiffDirectory* d) {
  if (!(d->flags & dirflag::kEntriesLoaded)) return 0;
  for (uint64_t i = 0; i < d->entries.count; ++i) {
    const TiffEntry& e = d->entries[i];
    if (e.tag != tag::kSubIfds) continue;
    if (e.count != 1 || (e.type != fieldtype::kLong && e.type != fieldtype::kIfd)) return 0;
    return uint64_t(d->ifdOffset) + 2 + 12 * i + 8;
  }
  return 0;
}

// Writes dir's SubIFDs value; on success the file's value is recorded (also in
// the loaded entry) and the mark is cleared when the value is the final one.
ResultCode WriteSubLink(TiffDocument* doc, TiffDirectory* d, uint32_t value) {
  const uint64_t at = SubLinkPosition(d);
  if (at == 0 || at > 0xFFFFFFFBull) return rc::kDirectoryCorrupted;
  ResultCode r = doc->WriteU32(value, uint32_t(at));
  if (r != rc::kOk) return r;
  d->subIfdOffset = value;
  if (TiffEntry* e = FindEntry(&d->entries, tag::kSubIfds)) SetEntryValueField(e, value);
  if (value == FinalSub(d)) d->flags &= ~dirflag::kSubChanged;
  return rc::kOk;
}

// Pending writes: a page index for its next link, kHeaderWrite, or
// kSubWrite + page index for its SubIFDs value.
constexpr int64_t kSubWrite = int64_t(1) << 40;

// Writes dir's next link with value; on success the file's value is recorded,
// and the mark is cleared when the value is the final one.
ResultCode WriteNextLink(TiffDocument* doc, TiffDirectory* d, uint32_t value) {
  const uint64_t at = d->NextLinkPosition();
  if (at > 0xFFFFFFFBull) return rc::kPositionOutOfFile;
  ResultCode r = doc->WriteU32(value, uint32_t(at));
  if (r != rc::kOk) return r;
  d->nextIfdOffset = value;
  if (value == FinalNext(d)) d->flags &= ~dirflag::kNextChanged;
  return rc::kOk;
}

ResultCode WriteFirstIfd(TiffDocument* doc, uint32_t value) {
  const uint32_t old = doc->header.firstIfdOffset;
  doc->header.firstIfdOffset = value;
  ResultCode r = doc->WriteHeader();
  // The header keeps the value the file holds, so that a later rewrite
  // writes it again.
  if (r != rc::kOk) doc->header.firstIfdOffset = old;
  return r;
}

// Writes the links of a list (header entries as kHeaderWrite) in its order,
// without looking at reachability: the fallback when no model could be made.
ResultCode WriteInOrder(TiffDocument* doc, const int64_t* order, uint32_t n, TiffDirectory** dirs) {
  for (uint32_t k = 0; k < n; ++k) {
    const int64_t w = order[k];
    ResultCode r;
    if (w == kHeaderWrite)
      r = WriteFirstIfd(doc, doc->root ? doc->root->ifdOffset : 0);
    else if (w >= kSubWrite)
      r = WriteSubLink(doc, dirs[w - kSubWrite], FinalSub(dirs[w - kSubWrite]));
    else
      r = WriteNextLink(doc, dirs[w], FinalNext(dirs[w]));
    if (r != rc::kOk) return r;
  }
  return rc::kOk;
}

ResultCode Rewrite(TiffDocument* doc, TiffDirectory** extra, uint32_t extraCount) {
  if (!doc->stream) return rc::kInvalidArgument;
  if (!IsValidHeader(doc->header)) return rc::kNotTiffHeader;
  const uint32_t pages = doc->PageCount();
  const uint32_t rootOffset = doc->root ? doc->root->ifdOffset : 0;

  // Marked directories whose file link already holds the final value change
  // nothing when written: they go first. The others are the writes to order,
  // preferred from the end of the page order backwards, the header last.
  int64_t* pending = static_cast<int64_t*>(MKallocI((2 * uint64_t(pages) + 2) * sizeof(int64_t), 255));
  TiffDirectory** dirs = static_cast<TiffDirectory**>(MKallocI((uint64_t(pages) + 1) * sizeof(TiffDirectory*), 255));
  if (!pending || !dirs) {
    MKfree(pending);
    MKfree(dirs);
    return rc::kOutOfMemory;
  }
  uint32_t n = 0;
  ResultCode r = rc::kOk;
  for (uint32_t i = 0; i < pages; ++i) dirs[i] = doc->PageAt(i);
  for (uint32_t i = pages; i-- > 0 && r == rc::kOk;) {
    TiffDirectory* d = dirs[i];
    // A changed first sub link is written into the SubIFDs value: without it
    // a page moved to the head of a sub chain would drop out of the file.
    if (d->flags & dirflag::kSubChanged) {
      if (d->subIfdOffset == FinalSub(d) || SubLinkPosition(d) == 0)
        d->flags &= ~dirflag::kSubChanged;
      else
        pending[n++] = kSubWrite + i;
    }
    if (!(d->flags & dirflag::kNextChanged)) continue;
    if (d->nextIfdOffset == FinalNext(d))
      r = WriteNextLink(doc, d, FinalNext(d));
    else
      pending[n++] = i;
  }
  if (r == rc::kOk && rootOffset != doc->header.firstIfdOffset) pending[n++] = kHeaderWrite;
  if (r != rc::kOk || n == 0) {
    MKfree(pending);
    MKfree(dirs);
    return r;
  }

  LinkModel model;
  if (!model.Build(doc, extra, extraCount)) {
    r = WriteInOrder(doc, pending, n, dirs);
    MKfree(pending);
    MKfree(dirs);
    return r;
  }
  // Pages are the model's first nodes, in page order.
  auto target = [&](int64_t w) {
    return w == kHeaderWrite ? rootOffset : w >= kSubWrite ? FinalSub(dirs[w - kSubWrite]) : FinalNext(dirs[w]);
  };
  auto link = [&](int64_t w) -> uint32_t& {
    if (w == kHeaderWrite) return model.Header();
    if (w >= kSubWrite) return model.Node(uint32_t(w - kSubWrite)).fileSub;
    return model.Node(uint32_t(w)).fileNext;
  };
  auto firstSafe = [&]() -> int64_t {
    for (uint32_t k = 0; k < n; ++k)
      if (model.Keeps(link(pending[k]), target(pending[k]))) return k;
    return -1;
  };
  uint32_t bridges = 0;
  while (n && r == rc::kOk) {
    int64_t k = firstSafe();
    if (k < 0 && bridges < 2) {
      // Point the chain's end at a page still to be relinked, when that keeps
      // every page and lets another write go ahead.
      int64_t end = model.ChainEnd();
      if (end >= 0 && end < int64_t(pages)) {
        LinkNode& e = model.Node(uint32_t(end));
        for (uint32_t c = 0; c < n && k < 0; ++c) {
          const uint32_t t = target(pending[c]);
          if (t == 0 || t == e.offset || t == e.fileNext || !model.Keeps(e.fileNext, t)) continue;
          const uint32_t old = e.fileNext;
          e.fileNext = t;
          const bool helps = firstSafe() >= 0;
          e.fileNext = old;
          if (!helps) continue;
          ++bridges;
          TiffDirectory* d = dirs[end];
          // Marked first: should a later write fail, the next rewrite still
          // sets this link back to its final value.
          d->flags |= dirflag::kNextChanged;
          r = WriteNextLink(doc, d, t);
          if (r != rc::kOk) break;
          e.fileNext = t;
          bool listed = false;
          for (uint32_t j = 0; j < n; ++j) listed = listed || pending[j] == end;
          if (!listed && t != FinalNext(d)) pending[n++] = end;
          k = firstSafe();
        }
        if (r != rc::kOk) break;
      }
    }
    if (k < 0) {
      // No order keeps every page at every step: the rest go in the
      // preferred order.
      r = WriteInOrder(doc, pending, n, dirs);
      break;
    }
    const int64_t w = pending[k];
    if (w == kHeaderWrite)
      r = WriteFirstIfd(doc, rootOffset);
    else if (w >= kSubWrite)
      r = WriteSubLink(doc, dirs[w - kSubWrite], target(w));
    else
      r = WriteNextLink(doc, dirs[w], target(w));
    if (r != rc::kOk) break;
    link(w) = target(w);
    for (uint32_t j = uint32_t(k) + 1; j < n; ++j) pending[j - 1] = pending[j];
    --n;
  }
  MKfree(pending);
  MKfree(dirs);
  return r;
}

}  // namespace

ResultCode RewriteLinks(TiffDocument* doc) {
  if (!doc) return rc::kInvalidArgument;
  return Rewrite(doc, nullptr, 0);
}

namespace {

// The chains of a SubIFDs array of two or more values and the array itself
// are never rewritten: an edit that would change a link in them, or take the
// array's owner out of its place (its sub chains would have to follow), is
// refused before anything is written.
bool FixedByArray(const TiffDirectory* d) { return (d->flags & dirflag::kInSubArray) || d->subIfdCount >= 2; }

ResultCode CheckMovable(TiffDirectory* const* pages, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (FixedByArray(pages[i])) return rc::kUnsupportedLayout;
  return rc::kOk;
}

// The directories of pages first .. first + count - 1, taken before the tree
// changes (null when memory ran out).
TiffDirectory** TakePages(TiffDocument* doc, uint32_t first, uint32_t count) {
  auto* taken = static_cast<TiffDirectory**>(MKallocI(uint64_t(count) * sizeof(TiffDirectory*), 255));
  if (!taken) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    taken[i] = doc->PageAt(first + i);
    if (!taken[i]) {
      MKfree(taken);
      return nullptr;
    }
  }
  return taken;
}

int CompareOffsets(const void* a, const void* b) {
  const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// A link that tree reading cut because it led back into the chains above it
// (a loop, or a sub chain leading back to the main chain in a damaged file)
// is 0 in the tree, but the file still holds the offset. Once that directory
// is deleted nothing reaches it first any more, and the cut link would bring
// the deleted page back. The cut links are read again from the file at the
// ends of the chains; those that lead to a deleted directory get their file
// value back in the tree and are marked, so that the rewrite writes the
// tree's value (0) over them. Where links are never rewritten (the chains of
// a SubIFDs array) the delete is refused before anything changes.
ResultCode MarkCutLinksToTaken(TiffDocument* doc, uint32_t total, TiffDirectory* const* taken, uint32_t count) {
  auto* offsets = static_cast<uint32_t*>(MKallocI(uint64_t(count) * sizeof(uint32_t), 255));
  auto* found = static_cast<uint32_t*>(MKallocI((uint64_t(total) + 1) * 2 * sizeof(uint32_t), 255));
  if (!offsets || !found) {
    MKfree(offsets);
    MKfree(found);
    return rc::kOutOfMemory;
  }
  for (uint32_t i = 0; i < count; ++i) offsets[i] = taken[i]->ifdOffset;
  std::qsort(offsets, count, sizeof(uint32_t), CompareOffsets);
  auto isTaken = [&](uint32_t offset) {
    return offset != 0 && std::bsearch(&offset, offsets, count, sizeof(uint32_t), CompareOffsets) != nullptr;
  };
  // The link the file holds at position (0 when it cannot be read).
  auto fileLink = [&](uint64_t position) -> uint32_t {
    uint32_t v = 0;
    if (position == 0 || position > 0xFFFFFFFBull || StreamFailed(doc->stream->ReadAt(&v, 4, 0, int64_t(position))))
      return 0;
    return doc->IsBigEndian() ? Swap32(v) : v;
  };
  ResultCode r = rc::kOk;
  bool any = false;
  for (uint32_t i = 0; i < total && r == rc::kOk; ++i) {
    const TiffDirectory* d = doc->PageAt(i);
    found[2 * i] = found[2 * i + 1] = 0;
    if (!d || isTaken(d->ifdOffset)) continue;
    if ((!d->next || (d->flags & dirflag::kArrayJoint)) && d->nextIfdOffset == 0) {
      const uint32_t v = fileLink(d->NextLinkPosition());
      if (isTaken(v)) found[2 * i] = v;
    }
    if (d->subIfdCount < 2 && !d->firstSub && d->subIfdOffset == 0) {
      const uint32_t v = fileLink(SubLinkPosition(d));
      if (isTaken(v)) found[2 * i + 1] = v;
    }
    if (found[2 * i] || found[2 * i + 1]) {
      any = true;
      if (d->flags & dirflag::kInSubArray) r = rc::kUnsupportedLayout;
    }
  }
  if (r == rc::kOk && any) {
    for (uint32_t i = 0; i < total; ++i) {
      TiffDirectory* d = doc->PageAt(i);
      if (!d) continue;
      if (found[2 * i]) {
        d->nextIfdOffset = found[2 * i];
        d->flags |= dirflag::kNextChanged;
      }
      if (found[2 * i + 1]) {
        d->subIfdOffset = found[2 * i + 1];
        d->flags |= dirflag::kSubChanged;
      }
    }
  }
  MKfree(offsets);
  MKfree(found);
  return r;
}

struct DirectoryRange {
  uint64_t start, end;
};

int CompareRangeStarts(const void* a, const void* b) {
  const uint64_t x = static_cast<const DirectoryRange*>(a)->start, y = static_cast<const DirectoryRange*>(b)->start;
  return x < y ? -1 : x > y ? 1 : 0;
}

// The bytes of a directory: entry count, entries and next link.
DirectoryRange RangeOf(const TiffDirectory* d) { return DirectoryRange{d->ifdOffset, d->NextLinkPosition() + 4}; }

}  // namespace

ResultCode CheckDirectoriesApart(TiffDocument* doc) {
  const uint32_t total = doc->PageCount();
  if (total == 0) return rc::kOk;
  auto* ranges = static_cast<DirectoryRange*>(MKallocI(uint64_t(total) * sizeof(DirectoryRange), 255));
  if (!ranges) return rc::kOutOfMemory;
  for (uint32_t i = 0; i < total; ++i) {
    const TiffDirectory* d = doc->PageAt(i);
    ranges[i] = d ? RangeOf(d) : DirectoryRange{0, 0};
  }
  std::qsort(ranges, total, sizeof(DirectoryRange), CompareRangeStarts);
  ResultCode r = rc::kOk;
  // The header's 8 bytes count as taken: a directory starting inside them
  // would change when the first page's link is rewritten.
  uint64_t end = 8;
  for (uint32_t i = 0; i < total && r == rc::kOk; ++i) {
    if (ranges[i].start == ranges[i].end) continue;
    if (ranges[i].start < end) r = rc::kDirectoryCorrupted;
    if (ranges[i].end > end) end = ranges[i].end;
  }
  MKfree(ranges);
  return r;
}

bool InsideAnotherDirectory(TiffDocument* doc, const TiffDirectory* owner, uint64_t position) {
  const uint32_t total = doc->PageCount();
  for (uint32_t i = 0; i < total; ++i) {
    const TiffDirectory* d = doc->PageAt(i);
    if (!d || d == owner) continue;
    const DirectoryRange range = RangeOf(d);
    if (position < range.end && position + 4 > range.start) return true;
  }
  return false;
}

ResultCode DeletePagesOperation(TiffDocument* doc, int32_t first, uint32_t count) {
  if (!doc) return rc::kInvalidArgument;
  uint32_t total = 0;
  ResultCode r = doc->LoadPageTree(&total);
  if (r != rc::kOk) return r;
  uint32_t start = uint32_t(first);
  if (first < 0) {
    if (count > total) count = total;
    start = total - count;
  }
  if (start >= total) return rc::kPageOutOfRange;
  if (count == 0) return rc::kInvalidArgument;
  if (count > total - start) count = total - start;
  if (!doc->stream) return rc::kInvalidArgument;
  if (!IsValidHeader(doc->header)) return rc::kNotTiffHeader;
  if ((r = CheckDirectoriesApart(doc)) != rc::kOk) return r;

  TiffDirectory** taken = TakePages(doc, start, count);
  if (!taken) return rc::kOutOfMemory;
  if ((r = CheckMovable(taken, count)) != rc::kOk || (r = MarkCutLinksToTaken(doc, total, taken, count)) != rc::kOk) {
    MKfree(taken);
    return r;
  }
  for (uint32_t i = 0; i < count; ++i) Unlink(doc, taken[i]);
  // The deleted directories stay in the model of the file's links while the
  // links are written (the chain runs through them until then), and are
  // released afterwards: each is detached, so it is destroyed alone.
  r = Rewrite(doc, taken, count);
  for (uint32_t i = 0; i < count; ++i) DestroyDirectory(taken[i]);
  MKfree(taken);
  if (rc::IsFailure(r)) return r;
  doc->ProgressFinish();
  return r;
}

ResultCode MovePagesOperation(TiffDocument* doc, int32_t first, uint32_t count, uint32_t destination) {
  if (!doc) return rc::kInvalidArgument;
  uint32_t total = 0;
  ResultCode r = doc->LoadPageTree(&total);
  if (r != rc::kOk) return r;
  uint32_t start = uint32_t(first);
  if (first < 0) {
    if (count > total) count = total;
    start = total - count;
  }
  if (start >= total) return rc::kPageOutOfRange;
  if (count > total - start) count = total - start;
  if (count == 0) return rc::kInvalidArgument;
  if (destination > total) destination = total;
  if (destination >= start && destination - start < count) return rc::kInvalidArgument;
  if (destination == start + count) return rc::kOk;
  if (!doc->stream) return rc::kInvalidArgument;
  if (!IsValidHeader(doc->header)) return rc::kNotTiffHeader;
  if ((r = CheckDirectoriesApart(doc)) != rc::kOk) return r;

  TiffDirectory* anchor = doc->PageAt(destination < total ? destination : total - 1);
  TiffDirectory** taken = TakePages(doc, start, count);
  if (!anchor || !taken) {
    MKfree(taken);
    return rc::kOutOfMemory;
  }
  if (destination == total) {
    // Moving to the end when the last page lies in the chains of a SubIFDs
    // array: the pages follow the chain that owns the array instead, which
    // is the same place in page order.
    while (anchor && (anchor->flags & dirflag::kInSubArray)) anchor = OwnerOf(anchor);
  }
  if ((r = CheckMovable(taken, count)) != rc::kOk || !anchor || (anchor->flags & dirflag::kInSubArray)) {
    MKfree(taken);
    return r != rc::kOk ? r : rc::kUnsupportedLayout;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Unlink(doc, taken[i]);
    if (destination < total)
      InsertBefore(doc, anchor, taken[i]);
    else
      AppendToChain(anchor, taken[i]);
  }
  MKfree(taken);
  return Rewrite(doc, nullptr, 0);
}

ResultCode CheckInsertPosition(TiffDocument* doc, int32_t position) {
  if (!doc || position < 0) return rc::kOk;
  uint32_t total = 0;
  if (doc->LoadPageTree(&total) != rc::kOk || uint32_t(position) >= total) return rc::kOk;
  const TiffDirectory* at = doc->PageAt(uint32_t(position));
  if (at && (at->flags & dirflag::kInSubArray)) return rc::kUnsupportedLayout;
  return CheckDirectoriesApart(doc);
}
