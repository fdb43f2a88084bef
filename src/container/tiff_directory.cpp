#include "container/tiff_directory.h"

#include <cstring>

#include "container/offset_map.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"

void ResetImageParameters(TiffDirectory* d) {
  d->reducedResolution = 0;
  d->imageWidth = 0;
  d->imageLength = 0;
  d->samplesPerPixel = 1;
  d->bitsPerSample = 1;
  d->extraSampleCount = 0;
  d->bitsPerPixel = 1;
  d->tileWidth = 0;
  d->tileLength = 0;
  d->isTiled = 0;
  d->planarConfig = 1;
  d->compression = 1;
  d->photometric = 0;
  d->fillOrder = 1;
  d->orientation = 1;
  d->alphaIndex = 0;
  d->xDpi = 96;
  d->yDpi = 96;
}

TiffDirectory* CreateDirectory(TiffDocument* doc, TiffDirectory* parent) {
  auto* d = static_cast<TiffDirectory*>(MKallocI(sizeof(TiffDirectory), 255));
  if (!d) return nullptr;
  std::memset(static_cast<void*>(d), 0, sizeof(TiffDirectory));
  ResetImageParameters(d);
  ConstructRowConverter(&d->rowConverter);
  ConstructFillOrderStage(&d->fillOrderStage);
  ConstructPredictorStage(&d->predictorStage);
  d->document = doc;
  d->parent = parent;
  return d;
}

namespace {
void ReleaseOne(TiffDirectory* d) {
  d->entries.Clear();
  ReleaseRowConverter(&d->rowConverter);
  d->chunks.Clear();
  MKfree(d);
}
}  // namespace

void DestroyDirectory(TiffDirectory* d) {
  // Rotating each sub chain into the next chain turns the tree into one list
  // without recursion or extra memory, however long or deep it is.
  while (d) {
    if (d->firstSub) {
      TiffDirectory* s = d->firstSub;
      d->firstSub = s->next;
      s->next = d;
      d = s;
    } else {
      TiffDirectory* n = d->next;
      ReleaseOne(d);
      d = n;
    }
  }
}

uint64_t TiffDirectory::NextLinkPosition() const {
  uint64_t n = (flags & dirflag::kEntriesLoaded) ? entries.count : entryCount;
  return uint64_t(ifdOffset) + 2 + 12 * n;
}

ResultCode TiffDirectory::ReadIfdHeader(uint32_t offset) {
  flags = 0;
  if (!document || !document->stream) return rc::kInvalidArgument;
  HostStream* s = document->stream;
  ifdOffset = offset;
  int64_t r = s->Seek(0, offset);
  if (StreamFailed(r)) return document->SeekFailure(r, offset);
  uint16_t n;
  r = s->Read(&n, 2);
  if (StreamFailed(r)) return StreamCode(r);
  if (document->IsBigEndian()) n = Swap16(n);
  entryCount = n;
  r = s->Seek(1, 12 * int64_t(n));
  if (StreamFailed(r)) return document->SeekFailure(r, uint64_t(offset) + 2 + 12 * uint64_t(n));
  uint32_t next;
  r = s->Read(&next, 4);
  if (StreamFailed(r)) return StreamCode(r);
  if (document->IsBigEndian()) next = Swap32(next);
  int64_t size = document->StreamSize32();
  if (StreamFailed(size)) return StreamCode(size);
  if (uint64_t(next) >= uint64_t(size)) {
    nextIfdOffset = 0;
    return rc::kWarnNextBeyondEnd;
  }
  flags |= dirflag::kHeaderRead;
  nextIfdOffset = next;
  return rc::kOk;
}

ResultCode TiffDirectory::LoadEntries() {
  if (ifdOffset == 0 || entryCount == 0) return rc::kDirectoryCorrupted;
  if (!document || !document->stream) return rc::kInvalidArgument;
  const uint64_t bytes = 12 * uint64_t(entryCount);
  if (bytes > document->entryByteBudget) return rc::kDirectoryCorrupted;
  HostStream* s = document->stream;
  int64_t r = s->Seek(0, int64_t(ifdOffset) + 2);
  if (StreamFailed(r)) return StreamCode(r);
  if (!entries.Grow(entryCount)) return rc::kOutOfMemory;
  entries.count = entryCount;
  std::memset(entries.elements, 0, bytes);
  r = s->Read(entries.elements, static_cast<uint32_t>(bytes));
  if (StreamFailed(r)) {
    // Entries that were never read must not be looked at as if they were.
    entries.count = 0;
    return StreamCode(r);
  }
  document->entryByteBudget -= bytes;
  if (document->IsBigEndian())
    for (uint64_t i = 0; i < entries.count; ++i) SwapEntry(&entries.elements[i], document);
  flags |= dirflag::kEntriesLoaded;
  return rc::kOk;
}

namespace {

// Reads one directory's header and entries, the first steps of tree reading.
ResultCode EnterDirectory(TiffDirectory* d, uint32_t offset, uint32_t* counter) {
  TiffDocument* doc = d->document;
  if (!doc) return rc::kInvalidArgument;
  int64_t size = doc->StreamSize32();
  if (StreamFailed(size)) return StreamCode(size);
  if (uint64_t(offset) >= uint64_t(size)) return rc::kPositionOutOfFile;
  if (doc->directoryBudget == 0) return rc::kDirectoryCorrupted;
  ResultCode r = d->ReadIfdHeader(offset);
  if (rc::IsFailure(r)) return r;
  --doc->directoryBudget;
  ++*counter;
  // Entries cut off by the end of the file leave the directory empty; a
  // stream or memory failure leaves the tree unknown.
  r = d->LoadEntries();
  if (IsStreamOrMemoryFailure(r)) return r;
  d->subIfdOffset = 0;
  d->subIfdCount = 0;
  d->subIfdValues = 0;
  d->subIfdNextIndex = 0;
  if (const TiffEntry* e = FindEntry(&d->entries, tag::kSubIfds)) {
    // Cameras list their raw image and previews as one SubIFDs array. Its
    // values are read one at a time while the tree is read; an array that
    // does not lie inside the file is not followed at all.
    const uint64_t at = EntryValueField(e);
    if (e->count >= 2 && (e->type == fieldtype::kLong || e->type == fieldtype::kIfd) &&
        at + 4 * uint64_t(e->count) <= uint64_t(size)) {
      d->subIfdCount = e->count;
      d->subIfdValues = uint32_t(at);
    } else {
      d->subIfdOffset = GetSingleValue(e);
    }
  }
  return rc::kOk;
}

// Value i of the directory's SubIFDs array (which lies inside the stream);
// the stream's failure when it cannot be read.
ResultCode ReadSubIfdValue(TiffDirectory* d, uint32_t i, uint32_t* value) {
  HostStream* s = d->document->stream;
  int64_t r = s->Seek(0, int64_t(d->subIfdValues) + 4 * int64_t(i));
  if (StreamFailed(r)) return StreamCode(r);
  uint32_t v = 0;
  r = s->Read(&v, 4);
  if (StreamFailed(r)) return StreamCode(r);
  *value = d->document->IsBigEndian() ? Swap32(v) : v;
  return rc::kOk;
}

struct Frame {
  TiffDirectory* dir;
  uint32_t offset;
  uint32_t phase;          // 0 enter, 1 sub child read, 2 next child read
  ResultCode result;
  int64_t shadowed;        // path position that this directory's offset hid
  TiffDirectory* owner;    // whose SubIFDs array this chain belongs to (arrays of 2+ values)
  uint32_t inherited;      // flags the directory takes from where it hangs
};

}  // namespace

// Tree reading follows the recursive definition (a directory, then its sub
// chain, then its next chain) with an explicit stack, so files with very long
// chains or deep nesting cannot exhaust the call stack. The stack holds
// exactly the directories of the current path; the offset map answers the
// loop test (is a link target on the path, and which one is nearest).
//
// The values of a SubIFDs array after the first are read where the chain of
// the value before ends: that chain's last directory gets the new sub-IFD as
// its next (marked kArrayJoint). Page order, ownership and destruction then
// need nothing more, and the directories of the earlier chains stay on the
// path, so a value that points back into them is cut like any other loop.
ResultCode TiffDirectory::ReadDirectoryTree(uint32_t offset, uint32_t* counter) {
  if (!document) return rc::kInvalidArgument;
  if (const ResultCode b = document->EnsureReadBudgets(); rc::IsFailure(b)) return b;
  // Damage in the file cuts a chain with a warning and reading goes on; a
  // failure of the stream or of memory stops the reading and is returned,
  // since the tree would not be the file's (the caller destroys it).
  ResultCode fatal = rc::kOk;
  OffsetMap path;
  GrowableArray<Frame> stack;
  bool ok = true;
  int64_t depth = 0;
  // Directories above this one belong to the path too.
  {
    uint64_t above = 0;
    for (TiffDirectory* p = parent; p; p = p->parent) ++above;
    int64_t pos = int64_t(above);
    for (TiffDirectory* p = parent; p && ok; p = p->parent) path.Put(p->ifdOffset, --pos, &ok);
    depth = int64_t(above);
  }
  const uint32_t inheritedHere = parent ? (parent->flags & dirflag::kInSubArray) : 0;
  if (!ok || !stack.Append(Frame{this, offset, 0, rc::kOk, -1, nullptr, inheritedHere})) {
    stack.Clear();
    return rc::kOutOfMemory;
  }
  // Pushes the sub-IFD of the next usable value of owner's SubIFDs array,
  // hung from at as its first sub (asSub) or as its next. Values of 0 and
  // values on the path are passed over; one that cannot be read gives the
  // warning. Returns whether a frame was pushed (frame pointers are then stale).
  auto pushArrayValue = [&](TiffDirectory* owner, TiffDirectory* at, bool asSub, ResultCode* warning) -> bool {
    while (owner->subIfdNextIndex < owner->subIfdCount) {
      if (document->subIfdValueBudget == 0) break;
      --document->subIfdValueBudget;
      uint32_t v = 0;
      if (const ResultCode r = ReadSubIfdValue(owner, owner->subIfdNextIndex++, &v); r != rc::kOk) {
        if (IsStreamOrMemoryFailure(r)) {
          fatal = r;
          return false;
        }
        *warning = rc::kWarnSubDirectoryCorrupted;
        continue;
      }
      if (v == 0 || path.Find(v) >= 0) continue;
      TiffDirectory* child = CreateDirectory(document, at);
      if (!child) {
        fatal = rc::kOutOfMemory;
        return false;
      }
      if (asSub) {
        at->firstSub = child;
        at->subIfdOffset = v;
      } else {
        at->next = child;
        at->flags |= dirflag::kArrayJoint;
      }
      if (stack.Append(Frame{child, v, 0, rc::kOk, -1, owner, dirflag::kInSubArray})) return true;
      if (asSub) {
        at->firstSub = nullptr;
        at->subIfdOffset = 0;
      } else {
        at->next = nullptr;
        at->flags &= ~dirflag::kArrayJoint;
      }
      DestroyDirectory(child);
      fatal = rc::kOutOfMemory;
      return false;
    }
    if (owner->subIfdNextIndex < owner->subIfdCount) *warning = rc::kWarnSubDirectoryCorrupted;
    return false;
  };
  ResultCode last = rc::kOk;  // result of the frame that finished last
  while (stack.count && fatal == rc::kOk) {
    Frame* f = &stack[stack.count - 1];
    TiffDirectory* d = f->dir;
    if (f->phase == 0) {
      ResultCode r = EnterDirectory(d, f->offset, counter);
      if (IsStreamOrMemoryFailure(r)) {
        fatal = r;
        break;
      }
      if (rc::IsFailure(r)) {
        last = r;
        --stack.count;
        continue;
      }
      d->flags |= f->inherited;
      f->shadowed = path.Put(d->ifdOffset, depth + int64_t(stack.count - 1), &ok);
      if (!ok) {
        fatal = rc::kOutOfMemory;
        break;
      }
      int64_t atNext = d->nextIfdOffset ? path.Find(d->nextIfdOffset) : -1;
      int64_t atSub = d->subIfdOffset ? path.Find(d->subIfdOffset) : -1;
      int64_t nearest = atNext > atSub ? atNext : atSub;
      if (nearest >= 0) {
        if (atNext == nearest) d->nextIfdOffset = 0;
        if (atSub == nearest) d->subIfdOffset = 0;
      }
      f->result = rc::kOk;
      f->phase = 1;
      if (d->subIfdCount) {
        ResultCode warning = rc::kOk;
        if (pushArrayValue(d, d, true, &warning)) continue;
        if (fatal != rc::kOk) break;
        f->result = warning;
      } else if (d->subIfdOffset) {
        TiffDirectory* child = CreateDirectory(d->document, d);
        if (child) {
          d->firstSub = child;
          if (stack.Append(Frame{child, d->subIfdOffset, 0, rc::kOk, -1, nullptr, d->flags & dirflag::kInSubArray}))
            continue;
          d->firstSub = nullptr;
          DestroyDirectory(child);
        }
        fatal = rc::kOutOfMemory;
        break;
      }
      // No sub child: go on with the next chain at once.
      f->phase = 11;
    }
    if (f->phase == 1 || f->phase == 11) {
      if (f->phase == 1) {
        if (rc::IsFailure(last)) {
          DestroyDirectory(d->firstSub);
          d->firstSub = nullptr;
          d->subIfdOffset = 0;
          f->result = rc::kWarnSubDirectoryCorrupted;
          // The array's other values are still read.
          if (d->subIfdCount) {
            ResultCode warning = rc::kOk;
            if (pushArrayValue(d, d, true, &warning)) continue;
            if (fatal != rc::kOk) break;
          }
        } else if (rc::IsWarning(last)) {
          f->result = last;
        }
      }
      f->phase = 2;
      if (d->nextIfdOffset) {
        TiffDirectory* child = CreateDirectory(d->document, d);
        if (child) {
          d->next = child;
          if (stack.Append(Frame{child, d->nextIfdOffset, 0, rc::kOk, -1, f->owner, d->flags & dirflag::kInSubArray}))
            continue;
          d->next = nullptr;
          DestroyDirectory(child);
        }
        fatal = rc::kOutOfMemory;
        break;
      }
      f->phase = 12;
    }
    if (f->phase == 2) {
      if (rc::IsFailure(last)) {
        DestroyDirectory(d->next);
        d->next = nullptr;
        d->nextIfdOffset = 0;
        f->result = rc::kWarnDirectoryCorrupted;
      } else if (rc::IsWarning(last)) {
        f->result = last;
      }
    }
    if (f->phase == 2 || f->phase == 12) f->phase = 3;
    if (f->phase == 4) {
      // The sub-IFD of a later array value, hung after this chain's end.
      if (rc::IsFailure(last)) {
        DestroyDirectory(d->next);
        d->next = nullptr;
        d->flags &= ~dirflag::kArrayJoint;
        f->result = rc::kWarnSubDirectoryCorrupted;
        f->phase = 3;
      } else if (rc::IsWarning(last)) {
        f->result = last;
      }
    }
    if (f->phase == 3) {
      // The end of a chain of an array value: the next value's chain follows.
      f->phase = 4;
      if (!d->next && f->owner) {
        ResultCode warning = rc::kOk;
        if (pushArrayValue(f->owner, d, false, &warning)) continue;
        if (fatal != rc::kOk) break;
        if (warning != rc::kOk) f->result = warning;
      }
    }
    path.Restore(d->ifdOffset, f->shadowed);
    last = f->result;
    --stack.count;
  }
  stack.Clear();
  return fatal != rc::kOk ? fatal : last;
}

TiffDirectory* Successor(TiffDirectory* d) {
  if (!d) return nullptr;
  if (d->firstSub) return d->firstSub;
  if (d->next) return d->next;
  for (TiffDirectory* c = d; c->parent; c = c->parent) {
    TiffDirectory* p = c->parent;
    if (p->firstSub == c && p->next) return p->next;
  }
  return nullptr;
}

TiffDirectory* OwnerOf(TiffDirectory* d) {
  for (TiffDirectory* c = d; c && c->parent; c = c->parent)
    if (c->parent->firstSub == c) return c->parent;
  return nullptr;
}
