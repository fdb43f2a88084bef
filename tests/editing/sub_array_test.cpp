// Edits of files with a SubIFDs array of several values (the layout of camera
// raw files): the array and the links of its chains are never rewritten, so
// edits that would need that are refused before anything is written, while
// edits of the main chain work and keep every sub-IFD where it was. Files are
// written by libtiff and read back by a fresh document and by libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/page_editing.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "libtiff_files.h"
#include "platform/runtime.h"
#include "plugin/operations.h"
#include "solid_page.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Page ids are stored as the pixel value 5 + 10 x id.
constexpr uint8_t PixelOf(int id) { return uint8_t(5 + 10 * id); }
int IdOfPixel(int v) { return (v - 5) / 10; }
constexpr int kNewId = 20;

using editing_files::LibtiffCopy;
using editing_files::ReadFile;
fs::path TempPath() { return editing_files::TempTiffPath("subarray"); }

// Main pages 0, 1, 2 (or 0, 1 with ownerLast) of 8x8 grey; page 1 has a
// SubIFDs array of three values, the sub-IFDs 10, 11, 12.
std::vector<uint8_t> MakeFile(bool bigEndian, bool ownerLast) {
  const fs::path p = TempPath();
  TIFF* t = TIFFOpen(p.c_str(), bigEndian ? "wb" : "wl");
  EXPECT_NE(t, nullptr);
  if (!t) return {};
  auto page = [&](int id, int subs) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    if (subs) {
      std::vector<uint64_t> zeros(size_t(subs), 0);
      TIFFSetField(t, TIFFTAG_SUBIFD, subs, zeros.data());
    }
    std::vector<uint8_t> px(64, PixelOf(id));
    EXPECT_EQ(TIFFWriteEncodedStrip(t, 0, px.data(), 64), 64);
    EXPECT_TRUE(TIFFWriteDirectory(t));
  };
  page(0, 0);
  page(1, 3);
  for (int id : {10, 11, 12}) page(id, 0);
  if (!ownerLast) page(2, 0);
  TIFFClose(t);
  std::vector<uint8_t> bytes = ReadFile(p);
  fs::remove(p);
  return bytes;
}

// Id of the page whose IFD is at ifd, from the first pixel of its strip.
int IdAt(const std::vector<uint8_t>& b, uint32_t ifd) {
  const bool big = b[0] == 'M';
  auto u16 = [&](uint64_t at) -> uint32_t {
    if (at + 2 > b.size()) return 0;
    return big ? uint32_t(b[at] << 8 | b[at + 1]) : uint32_t(b[at] | b[at + 1] << 8);
  };
  auto u32 = [&](uint64_t at) { return big ? (u16(at) << 16 | u16(at + 2)) : (u16(at) | u16(at + 2) << 16); };
  for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
    const uint64_t e = uint64_t(ifd) + 2 + 12 * i;
    if (u16(e) != 273) continue;
    const uint32_t strip = u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);
    return strip < b.size() ? IdOfPixel(b[strip]) : -1;
  }
  return -1;
}

// Page ids in page order as a fresh document reads the bytes; new pages
// (beyond oldSize) as kNewId.
std::vector<int> OurOrder(const std::vector<uint8_t>& bytes, size_t oldSize = SIZE_MAX) {
  VectorStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  uint32_t n = 0;
  EXPECT_EQ(doc->LoadPageTree(&n), 0u);
  std::vector<int> ids;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = doc->PageAt(i)->ifdOffset;
    ids.push_back(at >= oldSize ? kNewId : IdAt(bytes, at));
  }
  DestroyDocument(doc);
  return ids;
}

// The same order as libtiff reads it: each main directory's pixels, then
// those of every SubIFDs value's directory.
std::vector<int> LibtiffOrder(const std::vector<uint8_t>& bytes, std::string* errors) {
  const LibtiffCopy copy(bytes, "subarray");
  std::vector<int> ids;
  auto pixel = [&](TIFF* t) {
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)) + 1);
    ids.push_back(TIFFReadScanline(t, row.data(), 0, 0) < 0 ? -1 : IdOfPixel(row[0]));
  };
  if (TIFF* t = TIFFOpen(copy.path.c_str(), "r")) {
    do {
      pixel(t);
      uint16_t count = 0;
      uint64_t* subs = nullptr;
      if (TIFFGetField(t, TIFFTAG_SUBIFD, &count, &subs) && count) {
        const std::vector<uint64_t> values(subs, subs + count);
        const uint64_t here = TIFFCurrentDirOffset(t);
        for (uint64_t v : values)
          if (TIFFSetSubDirectory(t, v)) pixel(t);
        if (!TIFFSetSubDirectory(t, here)) break;
      }
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
  }
  *errors = LibtiffCopy::Errors();
  return ids;
}

enum class Op { kDelete, kMove };

struct Case {
  const char* name;
  bool ownerLast;
  Op op;
  int32_t first;
  uint32_t count;
  uint32_t destination;
  ResultCode result;
  std::vector<int> order;  // afterwards; for a refusal the order before
};

const Case kCases[] = {
    // Edits of the main chain.
    {"delete page 0", false, Op::kDelete, 0, 1, 0, 0, {1, 10, 11, 12, 2}},
    {"delete the page after the owner", false, Op::kDelete, 5, 1, 0, 0, {0, 1, 10, 11, 12}},
    {"move the last page to the front", false, Op::kMove, 5, 1, 0, 0, {2, 0, 1, 10, 11, 12}},
    {"move page 0 before the page after the owner", false, Op::kMove, 0, 1, 5, 0, {1, 10, 11, 12, 0, 2}},
    {"move page 0 to the end", false, Op::kMove, 0, 1, 6, 0, {1, 10, 11, 12, 2, 0}},
    {"move page 0 to the end after the owner's chains", true, Op::kMove, 0, 1, 5, 0, {1, 10, 11, 12, 0}},
    // Edits that would change the array or its chains.
    {"delete the last page (a sub-IFD) with first -1", true, Op::kDelete, -1, 1, 0, 0x82660013, {0, 1, 10, 11, 12}},
    {"delete a sub-IFD of the array", false, Op::kDelete, 3, 1, 0, 0x82660013, {0, 1, 10, 11, 12, 2}},
    {"delete the owner of the array", false, Op::kDelete, 1, 1, 0, 0x82660013, {0, 1, 10, 11, 12, 2}},
    {"delete a range reaching into the array", false, Op::kDelete, 0, 3, 0, 0x82660013, {0, 1, 10, 11, 12, 2}},
    {"move a sub-IFD to the front", false, Op::kMove, 4, 1, 0, 0x82660013, {0, 1, 10, 11, 12, 2}},
    {"move a page into the array's chains", false, Op::kMove, 0, 1, 3, 0x82660013, {0, 1, 10, 11, 12, 2}},
    {"move a page before the array's first sub-IFD", false, Op::kMove, 5, 1, 2, 0x82660013, {0, 1, 10, 11, 12, 2}},
    {"move the owner", false, Op::kMove, 1, 1, 0, 0x82660013, {0, 1, 10, 11, 12, 2}},
};

TEST(SubIfdsArrays, MainChainEditsWorkAndArrayEditsAreRefused) {
  for (bool big : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : ""));
      const std::vector<uint8_t> before = MakeFile(big, c.ownerLast);
      ASSERT_FALSE(before.empty());
      const std::vector<int> initial =
          c.ownerLast ? std::vector<int>{0, 1, 10, 11, 12} : std::vector<int>{0, 1, 10, 11, 12, 2};
      ASSERT_EQ(OurOrder(before), initial);
      std::string errors;
      ASSERT_EQ(LibtiffOrder(before, &errors), initial);
      VectorStream s(before);
      TiffDocument* doc = CreateDocument(0);
      const ResultCode r = c.op == Op::kDelete ? DeletePages(doc, c.first, c.count, &s, nullptr)
                                               : MovePages(doc, c.first, c.count, c.destination, &s, nullptr);
      EXPECT_EQ(r, c.result);
      if (r != rc::kOk) {
        EXPECT_EQ(s.data, before) << "a refused edit wrote to the file";
      }
      EXPECT_EQ(OurOrder(s.data), c.order);
      EXPECT_EQ(LibtiffOrder(s.data, &errors), c.order);
      EXPECT_EQ(errors, "");
      // The document edited in memory lists the same pages.
      std::vector<int> memory;
      for (uint32_t i = 0; i < doc->PageCount(); ++i) memory.push_back(IdAt(s.data, doc->PageAt(i)->ifdOffset));
      EXPECT_EQ(memory, c.order);
      DestroyDocument(doc);
    }
  }
}

// One 8x8 true-colour page whose samples are all PixelOf(kNewId).
using NewPage = SolidPage<PixelOf(kNewId)>;

TEST(SubIfdsArrays, InsertsIntoTheMainChainWorkAndIntoTheArrayAreRefusedUnwritten) {
  const struct {
    int32_t position;
    ResultCode result;
    std::vector<int> order;
  } cases[] = {
      {0, 0, {kNewId, 0, 1, 10, 11, 12, 2}},  {5, 0, {0, 1, 10, 11, 12, kNewId, 2}},
      {6, 0, {0, 1, 10, 11, 12, 2, kNewId}},  {3, 0x82660013, {0, 1, 10, 11, 12, 2}},
      {2, 0x82660013, {0, 1, 10, 11, 12, 2}},
  };
  for (bool big : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(big ? "MM" : "II") + " position " + std::to_string(c.position));
      const std::vector<uint8_t> before = MakeFile(big, false);
      VectorStream s(before);
      TiffDocument* doc = CreateDocument(0);
      NewPage page;
      EXPECT_EQ(InsertPages(doc, c.position, &s, page.images, page.suppliers, page.data, 1, nullptr), c.result);
      if (c.result != rc::kOk) {
        EXPECT_EQ(s.data, before) << "a refused insert wrote to the file";
      }
      EXPECT_EQ(OurOrder(s.data, before.size()), c.order);
      std::string errors;
      EXPECT_EQ(LibtiffOrder(s.data, &errors), c.order);
      EXPECT_EQ(errors, "");
      DestroyDocument(doc);
    }
  }
}

}  // namespace
