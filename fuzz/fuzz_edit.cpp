// Edits any file the way tiffhost does (delete, move, insert through the
// TIFF format's table, up to two edits on one instance) and reads the result
// as a host reopening the file: every page that was reachable before is still
// there, in the place the edits put it, and loads again to the same pixels,
// unless its load read bytes that the edit rightly changed: a damaged page
// whose data overlaps the header or a directory's link, or runs past the end
// of a cut file, where what an edit appends then shows through. Such pages
// only need to keep their place; they are told by the byte ranges their loads
// read, by reading the file with bytes after its end, and by strips or tiles
// that claim bytes past the end. An
// edit the module refuses leaves every page as it was; an inserted page loads
// to the pixels handed over. A loss or a change is a finding.
//
// Input: an 8-byte header, then the file.
//   for each of the two edits, 4 bytes: kind (mod 5: delete, delete the last
//   pages, move, insert, none), first page, count (mod 4), destination or
//   insert position (255: -1)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_module.h"
#include "host/memory_stream.h"
#include "host/save_preparation.h"
#include "host/stream.h"

using fuzzmodule::Check;
using fuzzmodule::Fail;
using fuzzmodule::PageImage;

namespace {

constexpr uint32_t kMaxPages = 24;

// A read-only stream over bytes that notes the ranges asked for while
// recording is on (asked, not delivered: a read past the end counts too).
class RecordingStream final : public host::Stream {
 public:
  explicit RecordingStream(const std::vector<uint8_t>& bytes) : inner_(bytes, false) {}
  bool recording = false;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, end

  int64_t Position() override { return inner_.Position(); }
  int64_t Size() override { return inner_.Size(); }
  int64_t Seek(uint32_t origin, int64_t offset) override { return inner_.Seek(origin, offset); }
  int64_t Read(void* buffer, uint32_t count) override {
    Note(inner_.Position(), count);
    return inner_.Read(buffer, count);
  }
  int64_t Write(const void* buffer, uint32_t count) override { return inner_.Write(buffer, count); }
  int64_t ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) override {
    Note(offset, count);
    return inner_.ReadAt(buffer, count, origin, offset);
  }

 private:
  void Note(int64_t offset, uint32_t count) {
    if (recording && offset >= 0 && count) ranges.emplace_back(uint64_t(offset), uint64_t(offset) + count);
  }
  host::MemoryStream inner_;
};

// What the file's pages are, in order: an index into the pages read before
// (or kInserted + k for the k-th inserted page).
constexpr int32_t kInserted = 1000;

// The page an insert adds: grey, uncompressed or LZW, its pixels from the
// edit's bytes.
std::unique_ptr<host::ImageBuffer> NewPage(uint32_t seed, std::vector<uint8_t>& bgra) {
  const host::FormatModule& module = fuzzmodule::Module();
  host::ImageBuffer source;
  const uint32_t width = 3 + seed % 13, height = 2 + seed % 7;
  if (rc::IsFailure(source.Allocate(3, width, height))) return nullptr;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) source.Row(y)[x] = uint8_t(seed * 37 + x * 11 + y * 53);
  host::SaveOptions options;
  options.imageType = 10;
  options.compression = seed & 1 ? 5 : 1;
  auto target = std::make_unique<host::ImageBuffer>();
  host::SaveOperations ops;
  if (!host::FillSaveProperties(target->properties(), options) ||
      rc::IsFailure(host::PrepareSaveTarget(module, *target, ops)) ||
      rc::IsFailure(host::ConvertForSave(source, *target, ops.list)))
    return nullptr;
  bgra = host::ToBgra(*target);
  return target;
}

// The pages of the bytes as a host reads them after reopening the file; the
// count is checked by the caller.
struct Page {
  ResultCode result = 0;  // of the load: 0, a warning or a failure
  PageImage image;        // when it did not fail
  std::vector<std::pair<uint64_t, uint64_t>> read;  // byte ranges the load asked for
  bool pastEnd = false;  // its pixels change when bytes follow the end
};
struct Reading {
  uint32_t count = 0;
  std::vector<std::optional<Page>> pages;  // empty where the page did not load
};

bool Read(const std::vector<uint8_t>& bytes, Reading& out) {
  RecordingStream stream(bytes);
  std::unique_ptr<host::Document> doc;
  if (rc::IsFailure(host::Document::OpenStreamAs(fuzzmodule::Module(), stream, host::format::kTiff, doc))) return false;
  if (rc::IsFailure(doc->PageCount(&out.count))) return false;
  out.pages.clear();
  for (uint32_t i = 0; i < out.count && i < kMaxPages + 8; ++i) {
    host::ImageBuffer image;
    stream.ranges.clear();
    stream.recording = true;
    const ResultCode r = fuzzmodule::LoadChecked(*doc, int32_t(i), image);
    stream.recording = false;
    if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "  page %u of %u: 0x%08x\n", i, out.count, r);
    if (rc::IsFailure(r) || !image.hasPixels())
      out.pages.emplace_back();
    else
      out.pages.emplace_back(Page{r, fuzzmodule::Snapshot(image), std::move(stream.ranges)});
  }
  return true;
}

// Whether any strip or tile of the file's directories (the next chains and
// SubIFDs, as far as they can be followed) claims bytes past the end: what
// an edit appends then becomes part of that page, whatever the module does.
bool ChunksPastEnd(const std::vector<uint8_t>& b) {
  if (b.size() < 8 || (b[0] != 'I' && b[0] != 'M') || b[0] != b[1]) return false;
  const bool big = b[0] == 'M';
  auto u16 = [&](uint64_t at) -> uint32_t {
    if (at + 2 > b.size()) return 0;
    return big ? uint32_t(b[at]) << 8 | b[at + 1] : uint32_t(b[at + 1]) << 8 | b[at];
  };
  auto u32 = [&](uint64_t at) -> uint32_t {
    if (at + 4 > b.size()) return 0;
    return big ? uint32_t(u16(at)) << 16 | u16(at + 2) : uint32_t(u16(at + 2)) << 16 | u16(at);
  };
  // The i-th value of an entry of SHORT or LONG (or IFD) values.
  auto value = [&](uint64_t entry, uint32_t i) -> uint64_t {
    const uint32_t type = u16(entry + 2), count = u32(entry + 4);
    const uint32_t size = type == 3 ? 2 : 4;
    if (uint64_t(count) * size <= 4) return size == 2 ? u16(entry + 8 + 2 * i) : u32(entry + 8);
    const uint64_t at = uint64_t(u32(entry + 8)) + uint64_t(i) * size;
    return size == 2 ? u16(at) : u32(at);
  };
  std::vector<uint32_t> todo{u32(4)}, seen;
  while (!todo.empty() && seen.size() < 256) {
    const uint32_t ifd = todo.back();
    todo.pop_back();
    if (ifd == 0 || ifd + 2 > b.size() || std::find(seen.begin(), seen.end(), ifd) != seen.end()) continue;
    seen.push_back(ifd);
    const uint32_t n = u16(ifd);
    uint64_t offsets = 0, counts = 0;
    uint32_t chunks = 0;
    for (uint32_t k = 0; k < n && ifd + 2 + 12 * (k + 1) <= b.size(); ++k) {
      const uint64_t e = ifd + 2 + 12 * uint64_t(k);
      const uint32_t tag = u16(e);
      if (tag == 273 || tag == 324) offsets = e, chunks = u32(e + 4);
      if (tag == 279 || tag == 325) counts = e;
      if (tag == 330)
        for (uint32_t i = 0; i < u32(e + 4) && i < 64; ++i) todo.push_back(uint32_t(value(e, i)));
    }
    for (uint32_t i = 0; offsets && counts && i < chunks && i < 4096; ++i)
      if (value(offsets, i) + value(counts, i) > b.size()) return true;
    todo.push_back(u32(ifd + 2 + 12 * uint64_t(n)));
  }
  return false;
}

// Page range of a delete or move as the module settles it: first -1 takes
// the last count pages; a count past the end stops at the end.
bool Range(int32_t first, uint32_t count, uint32_t total, uint32_t& start, uint32_t& n) {
  n = count;
  if (first < 0) {
    if (n > total) n = total;
    start = total - n;
  } else {
    start = uint32_t(first);
  }
  if (start >= total || n == 0) return false;
  if (n > total - start) n = total - start;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t* h = data;
  std::vector<uint8_t> bytes(data + 8, data + size);

  Reading before;
  if (!Read(bytes, before) || before.count == 0 || before.count > kMaxPages) return 0;
  // The module reads nothing past the end of the stream (it cuts reads there
  // and skips chunks and directories that start beyond it), so whether the
  // file wants bytes past the end is seen by reading it once more with bytes
  // after the end, as an edit appends them: a pattern, and zeros (which most
  // decoders and directory reading take as data). A file whose page count
  // changes then has links past its end that appended bytes can make real;
  // its edits are only checked for not failing the reading.
  bool linksPastEnd = false;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> longer = bytes;
    for (uint32_t i = 0; i < 16384; ++i) longer.push_back(pass ? 0 : uint8_t(i * 167 + (i >> 8) * 13 + 1));
    Reading padded;
    const bool same = Read(longer, padded) && padded.count == before.count;
    linksPastEnd = linksPastEnd || !same;
    for (uint32_t i = 0; i < before.count; ++i) {
      auto& page = before.pages[i];
      if (page && (!same || !padded.pages[i] || !(padded.pages[i]->image == page->image))) page->pastEnd = true;
    }
  }

  host::MemoryStream stream(bytes, true);
  std::unique_ptr<host::Document> doc;
  if (rc::IsFailure(host::Document::OpenStreamAs(fuzzmodule::Module(), stream, host::format::kTiff, doc))) return 0;
  uint32_t total = 0;
  Check(!rc::IsFailure(doc->PageCount(&total)) && total == before.count, "page count differs on a writable stream",
        total, before.count);

  std::vector<int32_t> order(total);
  for (uint32_t i = 0; i < total; ++i) order[i] = int32_t(i);
  std::vector<std::vector<uint8_t>> inserted;

  // FUZZ_VERBOSE set: each edit, its result and the pages expected.
  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  for (int e = 0; e < 2; ++e) {
    const uint8_t kind = h[4 * e] % 5, a = h[4 * e + 1], c = h[4 * e + 2] % 4, d = h[4 * e + 3];
    const int32_t first = kind == 1 ? -1 : int32_t(a % (total + 2));
    const uint32_t count = c;
    const uint32_t n0 = uint32_t(order.size());
    std::vector<int32_t> next = order;
    ResultCode r = 0;
    if (kind == 0 || kind == 1) {
      r = doc->DeletePages(first, count);
      uint32_t start, n;
      if (!rc::IsFailure(r)) {
        Check(Range(first, count, n0, start, n), "delete of no pages reported as done", uint32_t(first), count);
        next.erase(next.begin() + start, next.begin() + start + n);
      }
    } else if (kind == 2) {
      const uint32_t destination = d % (n0 + 2);
      r = doc->MovePages(first, count, destination);
      uint32_t start, n;
      if (!rc::IsFailure(r)) {
        Check(Range(first, count, n0, start, n), "move of no pages reported as done", uint32_t(first), count);
        const uint32_t to = destination > n0 ? n0 : destination;
        std::vector<int32_t> moved(order.begin() + start, order.begin() + start + n);
        std::vector<int32_t> rest;
        for (uint32_t i = 0; i < n0; ++i) {
          if (i == to) rest.insert(rest.end(), moved.begin(), moved.end());
          if (i < start || i >= start + n) rest.push_back(order[i]);
        }
        if (to == n0) rest.insert(rest.end(), moved.begin(), moved.end());
        next = rest;
      }
    } else if (kind == 3) {
      const int32_t at = d == 255 ? -1 : int32_t(d % (n0 + 2));
      std::vector<uint8_t> bgra;
      auto page = NewPage(uint32_t(a) << 8 | c, bgra);
      if (!page) return 0;
      r = doc->InsertPages(at, {page.get()});
      if (!rc::IsFailure(r)) {
        const uint32_t to = at < 0 || uint32_t(at) > n0 ? n0 : uint32_t(at);
        next.insert(next.begin() + to, kInserted + int32_t(inserted.size()));
        inserted.push_back(std::move(bgra));
      }
    } else {
      continue;
    }
    if (!rc::IsFailure(r)) order = next;
    if (verbose) {
      std::fprintf(stderr, "edit %d: kind %u first %d count %u d %u: 0x%08x; pages", e, kind, first, count, d, r);
      for (int32_t id : order) std::fprintf(stderr, " %d", id);
      std::fprintf(stderr, "\n");
    }

    Reading after;
    const std::vector<uint8_t> now = stream.bytes();
    // Whether a page's load read bytes that differ now (or lie past the old end).
    auto touched = [&](const Page& page) {
      if (page.pastEnd) return true;
      for (const auto& [from, to] : page.read) {
        if (to >= bytes.size()) return true;  // may have been cut at the end
        for (uint64_t i = from; i < to; ++i)
          if (i >= now.size() || now[i] != bytes[i]) return true;
      }
      return false;
    };
    if (!Read(now, after)) Fail("edited file no longer readable (edit, result)", uint32_t(e), r);
    if (linksPastEnd) continue;
    const bool chunksPastEnd = ChunksPastEnd(bytes);
    if (after.count != order.size()) Fail("page count after the edit (count, expected)", after.count, order.size());
    for (uint32_t j = 0; j < order.size() && j < after.pages.size(); ++j) {
      const int32_t id = order[j];
      if (id >= kInserted) {
        const auto& page = after.pages[j];
        if (!page || page->result != 0 || page->image.bgra != inserted[size_t(id - kInserted)])
          Fail("inserted page lost or changed", j);
        continue;
      }
      const auto& was = before.pages[size_t(id)];
      // A page whose load read what the edit changed may now load otherwise,
      // or fail: its place in the file is all that is asked of it.
      if (!was || chunksPastEnd || touched(*was)) continue;
      if (!after.pages[j]) Fail("page no longer loads after an edit (old index, new index)", uint32_t(id), j);
      if (!(after.pages[j]->image == was->image))
        Fail("page loads to other pixels after an edit (old index, new index)", uint32_t(id), j);
    }
  }
  return 0;
}
