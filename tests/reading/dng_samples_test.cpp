// The samples the decoding of a DNG raw page hands to the raw row functions
// (the codec's rows, then the unpacking to 16 bits) against dcraw's raw dump
// (-D -4) of the same file, written at test time by dnggen: uncompressed
// packed 8- to 16-bit samples and lossless JPEG, strips and tiles, both byte
// orders. They must be equal, sample for sample.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "pixels/raw_processor.h"
#include "pixels/row_converter.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"
#include "reading/page_information.h"
#include "reading/page_load.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// dcraw's raw dump: P5 (CFA) or P6 (LinearRaw), 16-bit.
bool ReadDump(const std::string& bytes, uint32_t* w, uint32_t* h, std::vector<uint16_t>* v) {
  std::istringstream in(bytes);
  std::string magic;
  uint32_t maxval;
  in >> magic >> *w >> *h >> maxval;
  in.get();
  if (!in || (magic != "P5" && magic != "P6") || maxval <= 255) return false;
  const size_t n = size_t(*w) * *h * (magic == "P6" ? 3 : 1);
  v->resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t hi = uint8_t(in.get()), lo = uint8_t(in.get());
    (*v)[i] = uint16_t(hi << 8 | lo);
  }
  return bool(in);
}

// Decodes every chunk of the page as the decoding loop does (the codec's
// rows of the chunk's stored width, the chunk's place in the converter) and
// unpacks each row; the image's samples in raster order.
std::vector<uint16_t> DecodedSamples(TiffDirectory* dir, const std::vector<uint8_t>& file) {
  std::vector<uint16_t> image(size_t(dir->imageWidth) * dir->imageLength * dir->samplesPerPixel, 0xFFFF);
  if (BuildChunkList(dir) != rc::kOk) return {};
  Codec* codec = nullptr;
  if (CreateDecoder(dir->compression, dir, &codec) != rc::kOk) return {};
  const uint32_t spp = dir->samplesPerPixel;
  for (uint64_t i = 0; i < dir->chunks.count; ++i) {
    const ChunkRecord& c = dir->chunks[i];
    dir->rowConverter.chunkX = c.x;
    dir->rowConverter.chunkY = c.y;
    dir->rowConverter.chunkHeight = c.height;
    codec->rowLength = dir->tileWidth;
    codec->bitsPerPixel = dir->bitsPerPixel;
    EXPECT_EQ(codec->BeginDecodeChunk(), rc::kOk);
    const uint64_t rowBytes = DecodedRowBytes(dir, dir->tileWidth);
    std::vector<uint8_t> row(rowBytes);
    std::vector<uint16_t> samples(size_t(dir->tileWidth) * spp);
    const uint8_t* in = file.data() + c.offset;
    uint32_t left = c.byteCount;
    for (uint32_t y = 0; y < c.height; ++y) {
      uint32_t consumed = 0;
      ResultCode st = codec->DecodeRow(row.data(), in, left, &consumed);
      if (st == 1) {
        in += left;
        left = 0;
        st = codec->DecodeRow(row.data(), in, 0, &consumed);
      }
      EXPECT_EQ(st, rc::kOk) << "chunk " << i << " row " << y;
      if (st != rc::kOk) break;
      in += consumed;
      left -= consumed;
      UnpackSamples(row.data(), dir->tileWidth * spp, dir->bitsPerSample, dir->document->IsBigEndian(),
                    samples.data());
      for (uint32_t x = 0; x < c.width * spp; ++x)
        image[(size_t(c.y + y) * dir->imageWidth + c.x) * spp + x] = samples[x];
    }
    codec->EndDecodeChunk();
  }
  codec->Destroy();
  return image;
}

TEST(DngSamples, DecodedSamplesEqualDcrawsRawDump) {
  const fs::path dir = fs::temp_directory_path() / ("dng-samples-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // dcraw reads neither uncompressed tiles nor lossless strips of these files;
  // those layouts are checked against the uncompressed twins elsewhere.
  const std::vector<std::string> cases = {
      "kind=cfa bps=16 order=II",
      "kind=cfa bps=16 order=MM rps=5",
      "kind=cfa bps=12 order=II rps=7",
      "kind=cfa bps=12 order=MM",
      "kind=cfa bps=14 order=II rps=3",
      "kind=cfa bps=14 order=MM",
      "kind=cfa bps=10 order=MM rps=4",
      "kind=cfa bps=8 order=II",
      "kind=cfa bps=14 comp=7 tile=16x16",
      "kind=cfa bps=12 comp=7 order=MM tile=40x6",
      "kind=cfa bps=16 comp=7 pred=4 tile=32x16",
      "kind=cfa bps=12 comp=7 restart=20 tile=40x16",
      "kind=linear bps=16",
      "kind=linear bps=12 order=MM rps=5",
      "kind=linear bps=14 comp=7 ljcomps=3",
      "kind=linear bps=12 comp=7 order=MM tile=16x16 ljcomps=3",
  };
  for (const std::string& c : cases) {
    const fs::path file = dir / "s.dng";
    ASSERT_EQ(std::system((std::string(DNGGEN_PATH) + " " + file.string() + " w=40 h=30 " + c).c_str()), 0) << c;
    uint32_t w = 0, h = 0;
    std::vector<uint16_t> dump;
    ASSERT_TRUE(ReadDump(RunCapture("dcraw -D -4 -c " + file.string()), &w, &h, &dump))
        << "dcraw (Debian package dcraw) is required; " << c;
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    VectorStream stream(bytes);
    TiffDocument* doc = CreateDocument(0);
    doc->stream = &stream;
    uint32_t pages = 0;
    doc->LoadPageTree(&pages);
    ASSERT_GE(pages, 1u);
    TiffDirectory* page = doc->PageAt(0);
    LoadImageParameters(page);
    ASSERT_EQ(page->imageWidth, w) << c;
    EXPECT_EQ(DecodedSamples(page, bytes), dump) << c;
    DestroyDocument(doc);
  }
  fs::remove_all(dir);
}

}  // namespace
