// The host streams' contract (host/stream.h), for the memory and the file
// stream alike, and the file stream's cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "host/file_stream.h"
#include "host/memory_stream.h"

namespace {

// Multiplying by 7, which is odd, gives 256 consecutive bytes 256 different values, and i >> 8
// shifts each further run by one: byte 0 is 0, byte 256 is 1792 + 1, stored as 1. Data taken from
// a wrong offset, even one wrong by exactly 256, therefore fails the comparison.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return v;
}

// The process id keeps test processes running at the same time apart. Within one process the same
// name gives the same path.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("tiffhost-" + std::to_string(::getpid()) + "-" + name)).string();
}

// The stream closes on return, which flushes it, so a host stream opened next sees the bytes.
// Existing content is truncated away.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened comes back as an empty vector, not as an error.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The parameter names the stream kind.
using Kind = std::string;
// These strings also become the test name suffixes, so they must stay unique and alphanumeric.
const Kind kMemory = "Memory", kFile = "File";

// Runs each TEST_P below once per stream kind. The fixture owns the stream that Make returns by
// reference, so the reference is valid until TearDown or a second Make of the same kind.
class StreamContract : public ::testing::TestWithParam<Kind> {
 protected:
  // A writable stream holding bytes.
  host::Stream& Make(const std::vector<uint8_t>& bytes) {
    if (GetParam() == kMemory) {
      memory_ = std::make_unique<host::MemoryStream>(bytes);
      return *memory_;
    }
    path_ = TempPath("contract.bin");
    WriteFile(path_, bytes);
    EXPECT_EQ(host::FileStream::Open(path_, host::FileStream::Mode::kReadWrite, file_), rc::kOk);
    return *file_;
  }
  void TearDown() override {
    // The stream goes first, so that the file is no longer in use when it is removed. path_ stays
    // empty for the memory kind, which has no file to delete.
    file_.reset();
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  std::unique_ptr<host::MemoryStream> memory_;
  std::unique_ptr<host::FileStream> file_;
  std::string path_;
};

TEST_P(StreamContract, ReadIsExactOrFailsWithAvailableCount) {
  host::Stream& s = Make(Pattern(100));
  ASSERT_EQ(s.Seek(0, 90), 90);
  uint8_t buffer[32];
  // The fill differs from the pattern byte at 90 (630 mod 256 = 118), so a failed read that copied
  // data anyway would show.
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  // From position 90 of 100 only 10 bytes remain. Asking for 20 must fail as a whole, with the
  // code and the 10 packed into one negative result.
  int64_t r = s.Read(buffer, 20);
  ASSERT_TRUE(StreamFailed(r));
  EXPECT_EQ(StreamCode(r), rc::kStreamShortRead);
  EXPECT_EQ(static_cast<uint32_t>(r), 10u);  // available count in the low 32 bits
  EXPECT_EQ(buffer[0], 0xEE);                // nothing read
  EXPECT_EQ(s.Position(), 90);               // position kept
  ASSERT_EQ(s.Read(buffer, 10), 10);
  EXPECT_EQ(buffer[0], Pattern(100)[90]);
  EXPECT_EQ(s.Position(), 100);
  r = s.Read(buffer, 1);
  EXPECT_EQ(StreamCode(r), rc::kStreamShortRead);
  EXPECT_EQ(static_cast<uint32_t>(r), 0u);
}

TEST_P(StreamContract, SeekBeyondEndFailsAndExactlyAtEndSucceeds) {
  host::Stream& s = Make(Pattern(100));
  EXPECT_EQ(s.Seek(0, 100), 100);
  EXPECT_TRUE(StreamFailed(s.Seek(0, 101)));
  EXPECT_EQ(StreamCode(s.Seek(0, 101)), host::err::kSeekOutOfRange);
  EXPECT_EQ(s.Position(), 100);  // a failed seek leaves the position
  EXPECT_TRUE(StreamFailed(s.Seek(0, -1)));
  // Origin 2 counts from the end (100 - 10 = 90) and origin 1 from the current position (90 - 40 =
  // 50). The bounds check applies to the resulting position, so 50 + 51 = 101 fails.
  EXPECT_EQ(s.Seek(2, -10), 90);
  EXPECT_TRUE(StreamFailed(s.Seek(2, 1)));
  EXPECT_EQ(s.Seek(1, -40), 50);
  EXPECT_TRUE(StreamFailed(s.Seek(1, 51)));
  EXPECT_TRUE(StreamFailed(s.Seek(1, INT64_MAX)));  // no overflow to a valid position
  EXPECT_EQ(StreamCode(s.Seek(3, 0)), host::err::kBadOrigin);
  // Still 50 after the three failed seeks above, including the one with an unknown origin.
  EXPECT_EQ(s.Position(), 50);
}

TEST_P(StreamContract, ReadAtReportsShortCountAndRetrySucceeds) {
  auto data = Pattern(100);
  host::Stream& s = Make(data);
  ASSERT_EQ(s.Seek(0, 5), 5);
  uint8_t buffer[64];
  // 64 bytes from offset 60 pass the end at 100. The count in the failure, 40, is what a caller
  // can ask for in a retry that succeeds.
  int64_t r = s.ReadAt(buffer, 64, 0, 60);
  ASSERT_TRUE(StreamFailed(r));
  EXPECT_EQ(StreamCode(r), rc::kStreamShortRead);
  uint32_t available = static_cast<uint32_t>(r);
  EXPECT_EQ(available, 40u);
  r = s.ReadAt(buffer, available, 0, 60);
  ASSERT_FALSE(StreamFailed(r));
  EXPECT_EQ(static_cast<uint32_t>(r), 40u);
  EXPECT_TRUE(std::equal(buffer, buffer + 40, data.begin() + 60));
  EXPECT_EQ(s.Position(), 5);        // ReadAt does not move the position
  r = s.ReadAt(buffer, 4, 0, 1000);  // offset beyond the end: nothing available
  EXPECT_EQ(StreamCode(r), rc::kStreamShortRead);
  EXPECT_EQ(static_cast<uint32_t>(r), 0u);
  // A negative offset is reported as a short read too, not with the out-of-range code that Seek
  // uses.
  EXPECT_EQ(StreamCode(s.ReadAt(buffer, 4, 0, -1)), rc::kStreamShortRead);
}

TEST_P(StreamContract, WriteOverwritesAndExtendsAtTheEnd) {
  host::Stream& s = Make(Pattern(10));
  const uint8_t abc[3] = {'a', 'b', 'c'};
  ASSERT_EQ(s.Seek(0, 2), 2);
  ASSERT_EQ(s.Write(abc, 3), 3);
  EXPECT_EQ(s.Position(), 5);
  // Bytes 2 to 4 lie inside the existing 10, so the size stays. Only the write starting at the end
  // grows it, to 13.
  EXPECT_EQ(s.Size(), 10);
  ASSERT_EQ(s.Seek(2, 0), 10);
  ASSERT_EQ(s.Write(abc, 3), 3);
  EXPECT_EQ(s.Size(), 13);
  ASSERT_EQ(s.Seek(0, 12), 12);  // the new end is reachable
  uint8_t back[13];
  ASSERT_EQ(s.ReadAt(back, 13, 0, 0), 13);
  EXPECT_EQ(back[2], 'a');
  EXPECT_EQ(back[4], 'c');
  EXPECT_EQ(back[10], 'a');
  EXPECT_EQ(back[12], 'c');
  // The last original byte, just before the appended ones, must survive.
  EXPECT_EQ(back[9], Pattern(10)[9]);
}

TEST_P(StreamContract, ReservedSlotsFail) {
  host::Stream& s = Make(Pattern(4));
  EXPECT_EQ(StreamCode(s.Reserved0()), host::err::kUnsupported);
  EXPECT_EQ(StreamCode(s.Reserved2()), host::err::kUnsupported);
}

// The lambda names each instance by its parameter instead of by an index.
INSTANTIATE_TEST_SUITE_P(Streams, StreamContract, ::testing::Values(kMemory, kFile),
                         [](const auto& info) { return info.param; });

TEST(MemoryStream, ReadOnlyRefusesWrites) {
  host::MemoryStream s(Pattern(8), false);
  uint8_t x = 1;
  EXPECT_EQ(StreamCode(s.Write(&x, 1)), host::err::kReadOnly);
  EXPECT_EQ(s.Size(), 8);
}

TEST(MemoryStream, GrowsFromEmpty) {
  host::MemoryStream s;
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Seek(0, 0), 0);
  EXPECT_TRUE(StreamFailed(s.Seek(0, 1)));
  std::vector<uint8_t> data = Pattern(1000);
  ASSERT_EQ(s.Write(data.data(), 1000), 1000);
  EXPECT_EQ(s.bytes(), data);
  // The position is 1000, so one more byte would fit. Writing two would reach 1002 and must be
  // refused.
  s.SetLimit(1001);
  EXPECT_EQ(StreamCode(s.Write(data.data(), 2)), host::err::kStreamTooLarge);
}

// Collects the paths a test asks for and deletes the files afterwards. The streams are locals of
// the test bodies, so they are gone before TearDown runs.
class FileStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Removing a path that was never created is not an error, which the missing-file test relies
    // on.
    for (auto& p : paths_) std::filesystem::remove(p);
  }
  std::string Path(const std::string& name) {
    paths_.push_back(TempPath(name));
    return paths_.back();
  }
  std::vector<std::string> paths_;
};

TEST_F(FileStreamTest, OpenMissingFileFails) {
  std::unique_ptr<host::FileStream> s;
  EXPECT_EQ(host::FileStream::Open(Path("missing.bin"), host::FileStream::Mode::kRead, s), host::err::kOpenFailed);
  EXPECT_FALSE(s);
  // POSIX lets a directory be opened for reading, so a successful open call alone does not prove
  // that the path is a usable file.
  EXPECT_EQ(host::FileStream::Open("/", host::FileStream::Mode::kRead, s), host::err::kOpenFailed);
}

TEST_F(FileStreamTest, ReadOnlyRefusesWrites) {
  std::string path = Path("ro.bin");
  WriteFile(path, Pattern(16));
  std::unique_ptr<host::FileStream> s;
  ASSERT_EQ(host::FileStream::Open(path, host::FileStream::Mode::kRead, s), rc::kOk);
  uint8_t x = 0;
  EXPECT_EQ(StreamCode(s->Write(&x, 1)), host::err::kReadOnly);
}

TEST_F(FileStreamTest, ManySmallNearbyReadsHitTheCache) {
  std::string path = Path("cache.bin");
  // Three full blocks and a tail of 123 bytes make four blocks.
  auto data = Pattern(3 * host::FileStream::kBlockSize + 123);
  WriteFile(path, data);
  std::unique_ptr<host::FileStream> s;
  ASSERT_EQ(host::FileStream::Open(path, host::FileStream::Mode::kRead, s), rc::kOk);
  // 40,000 reads of 2..13 bytes scattered over the file, some across block edges.
  uint64_t state = 12345;
  for (int i = 0; i < 40000; ++i) {
    // A linear congruential generator with a fixed seed, so each run makes the same reads.
    // Unsigned wraparound is intended, and the shifts below skip the low bits, which repeat with
    // short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    uint32_t count = 2 + static_cast<uint32_t>((state >> 33) % 12);
    // The modulus keeps at + count below the file size, so none of these reads may come up short.
    int64_t at = static_cast<int64_t>((state >> 13) % (data.size() - count));
    uint8_t buffer[16];
    ASSERT_EQ(s->ReadAt(buffer, count, 0, at), count);
    ASSERT_TRUE(std::equal(buffer, buffer + count, data.begin() + at)) << "at " << at;
  }
  // This holds only if the cache keeps the four blocks together; with fewer, the scattered reads
  // would keep reloading them.
  EXPECT_LE(s->fileReads(), 8u);  // every block read once, four blocks in all
  // A read of a block or more goes straight to the file and is still right.
  std::vector<uint8_t> big(data.size());
  ASSERT_EQ(s->ReadAt(big.data(), static_cast<uint32_t>(big.size()), 0, 0), int64_t(big.size()));
  EXPECT_EQ(big, data);
}

TEST_F(FileStreamTest, WritesKeepTheCacheCoherent) {
  std::string path = Path("coherent.bin");
  const uint32_t kB = host::FileStream::kBlockSize;
  auto data = Pattern(kB + 100);  // the second block is a partial tail block
  WriteFile(path, data);
  std::unique_ptr<host::FileStream> s;
  ASSERT_EQ(host::FileStream::Open(path, host::FileStream::Mode::kReadWrite, s), rc::kOk);
  uint8_t b[8];
  ASSERT_EQ(s->ReadAt(b, 8, 0, 10), 8);       // caches block 0
  ASSERT_EQ(s->ReadAt(b, 8, 0, kB + 50), 8);  // caches the tail block
  // Overwrite across the block edge.
  std::vector<uint8_t> patch(40, 0xA5);
  // The patch covers the last 20 bytes of block 0 and the first 20 of the tail block, so both
  // cached copies have to change.
  ASSERT_EQ(s->Seek(0, kB - 20), kB - 20);
  ASSERT_EQ(s->Write(patch.data(), 40), 40);
  std::copy(patch.begin(), patch.end(), data.begin() + (kB - 20));
  // Extend the file at its end; the cached tail block must grow with it.
  ASSERT_EQ(s->Seek(2, 0), int64_t(kB + 100));
  std::vector<uint8_t> tail(300, 0x5A);
  ASSERT_EQ(s->Write(tail.data(), 300), 300);
  data.insert(data.end(), tail.begin(), tail.end());
  ASSERT_EQ(s->Size(), int64_t(data.size()));
  // Taken after the writes, so that file reads made by the writes themselves do not count.
  uint64_t readsBefore = s->fileReads();
  // Each read covers a different seam: kB - 24 has four old and four patched bytes, kB - 1 crosses
  // the block edge, kB + 96 has four old and four appended bytes, and kB + 390 lies near the new
  // end at kB + 400.
  for (int64_t at : {int64_t(kB - 24), int64_t(kB - 1), int64_t(kB + 96), int64_t(kB + 390)}) {
    ASSERT_EQ(s->ReadAt(b, 8, 0, at), 8);
    EXPECT_TRUE(std::equal(b, b + 8, data.begin() + at)) << "at " << at;
  }
  EXPECT_EQ(s->fileReads(), readsBefore);  // served by the updated cache
  // Closing the stream first means the file is compared as it is left on disk, without help from
  // the cache.
  s.reset();
  EXPECT_EQ(ReadFile(path), data);  // and the file holds it too
}

TEST_F(FileStreamTest, CreateMakesAnEmptyWritableFile) {
  std::string path = Path("create.bin");
  // The 50 bytes already there must be discarded by kCreate, hence the size of 0 below.
  WriteFile(path, Pattern(50));
  std::unique_ptr<host::FileStream> s;
  ASSERT_EQ(host::FileStream::Open(path, host::FileStream::Mode::kCreate, s), rc::kOk);
  EXPECT_EQ(s->Size(), 0);
  uint8_t b[4] = {1, 2, 3, 4};
  ASSERT_EQ(s->Write(b, 4), 4);
  // The write left the position at 4, the end of the file, so a sequential read finds nothing
  // while ReadAt with offset 0 still works.
  ASSERT_EQ(s->Read(b, 1) < 0, true);  // at the end
  ASSERT_EQ(s->ReadAt(b, 4, 0, 0), 4);
  EXPECT_EQ(b[3], 4);
}

}  // namespace
