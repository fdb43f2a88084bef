// Entry points of the operation tables on the failures that need no TIFF file:
// missing and unreadable instances, the instance round trip, PrepareSave with
// nothing to do, and identification of a few hand-built headers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "abi_support.h"
#include "platform/host_abi.h"
#include "platform/runtime.h"

namespace {

constexpr uint32_t kInvalidArgument = 0x82660001;

// Operation-table slots.
constexpr size_t kProbe = 8, kCreate = 16, kDestroy = 24, kPageCount = 32, kPageInfo = 40, kLoad = 48,
                 kPrepareSave = 64, kSave = 72, kInsert = 80, kDelete = 88, kMove = 96;

// A read/write stream over a byte vector that counts every call, so a test
// can tell whether the module touched it.
// The failure code of a write that failWrites refuses.
constexpr ResultCode kWriteRefused = 0x82020002;

// Every override raises calls, even when it fails. pos_ never passes the end of bytes_: Seek
// refuses such a target, Read stops before it and Write grows the vector. Read relies on this when
// it subtracts pos_ from the size.
class VectorStream final : public HostStream {
 public:
  explicit VectorStream(std::vector<uint8_t> bytes = {}) : bytes_(std::move(bytes)) {}
  int calls = 0;
  bool failWrites = false;

  int64_t Reserved0() override { return Touch(0); }
  int64_t Position() override { return Touch(int64_t(pos_)); }
  int64_t Reserved1() override { return Touch(0); }
  int64_t Size() override { return Touch(int64_t(bytes_.size())); }
  int64_t Reserved2() override { return Touch(0); }
  int64_t Seek(uint32_t origin, int64_t offset) override {
    ++calls;
    // Origin 0 counts from the start, 1 from the current position and 2 from the end. On 8 bytes,
    // origin 2 with offset -4 gives 4, while offset 1 gives 9 and is refused. A refused seek
    // leaves pos_ as it was.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos_) : int64_t(bytes_.size());
    const int64_t to = base + offset;
    if (origin > 2 || to < 0 || to > int64_t(bytes_.size())) return StreamFailure(0x82020001);
    pos_ = size_t(to);
    return to;
  }
  int64_t Read(void* buffer, uint32_t count) override {
    ++calls;
    // A short read copies nothing and does not move; the failure carries the number of bytes left.
    // Reading 4 bytes at position 6 of 8 fails with 2.
    if (pos_ + count > bytes_.size()) return StreamFailure(rc::kStreamShortRead, uint32_t(bytes_.size() - pos_));
    std::memcpy(buffer, bytes_.data() + pos_, count);
    pos_ += count;
    return count;
  }
  int64_t Write(const void* buffer, uint32_t count) override {
    ++calls;
    // Refused before the vector is resized, so the content and the position stay unchanged.
    if (failWrites) return StreamFailure(kWriteRefused);
    // Grows only by what passes the end: 4 bytes written at position 6 of 8 give 10, while a write
    // inside the data keeps the length.
    if (pos_ + count > bytes_.size()) bytes_.resize(pos_ + count);
    std::memcpy(bytes_.data() + pos_, buffer, count);
    pos_ += count;
    return count;
  }
  int64_t ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) override {
    ++calls;
    // Only offsets from the start are accepted, and pos_ is neither used nor moved. An offset
    // equal to the size passes here, so a nonzero count at the end is reported as a short read
    // with 0 available, not as a bad seek.
    if (origin != 0 || offset < 0 || uint64_t(offset) > bytes_.size()) return StreamFailure(0x82020001);
    const uint64_t available = bytes_.size() - uint64_t(offset);
    if (count > available) return StreamFailure(rc::kStreamShortRead, uint32_t(available));
    std::memcpy(buffer, bytes_.data() + offset, count);
    return count;
  }

 private:
  int64_t Touch(int64_t r) {
    ++calls;
    return r;
  }
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// Fetches the function at byte offset off of the format's operation table. Nothing checks Fn
// against the slot, so the type and the offset must be changed together.
template <typename Fn>
Fn Slot(const abitest::Module& module, uint32_t format, size_t off) {
  return reinterpret_cast<Fn>(const_cast<void*>(module.Operation(format, off)));
}

// GoogleTest builds a new fixture for each test, so each one opens the module in the constructor
// and releases it at the end.
class EntryPoints : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test calls through pointers
  // that were not found.
  void SetUp() override { ASSERT_TRUE(module.ok()) << abitest::ModulePath() << ": " << module.error(); }

  // Runs every operation that takes an instance on format's table with the
  // given instance; each must answer kInvalidArgument without using the stream
  // or any output.
  void ExpectAllRejected(uint32_t format, void* instance, const char* what) {
    SCOPED_TRACE(what);
    SCOPED_TRACE(format == 0 ? "DNG" : "TIFF");
    // A well-formed little-endian header with no IFD, so a rejection cannot be blamed on a stream
    // without a TIFF signature.
    VectorStream stream({'I', 'I', 42, 0, 0, 0, 0, 0});
    auto image = std::make_unique<HostImage>();
    // The pattern also covers the record's pointer fields, so the record has nothing usable for an
    // operation to follow. The loop at the end looks for any byte that no longer holds the
    // pattern.
    std::memset(image.get(), abitest::kFill, sizeof(HostImage));
    OperationList followUps{};
    DCallback* progress = nullptr;
    HostImage* images[1] = {image.get()};
    RowSupplier suppliers[1] = {[](uint8_t*, uint64_t) { return 0; }};
    uint64_t data[1] = {0};

    // Destroy may run first because it has to refuse the instance; the same pointer is then passed
    // to the other operations.
    EXPECT_EQ(Slot<DestroyInstanceFn>(module, format, kDestroy)(instance), kInvalidArgument) << "DestroyInstance";
    // A start value that is no plausible page count, so even a written 0 would show.
    uint32_t count = 0xDEADBEEF;
    EXPECT_EQ(Slot<GetPageCountFn>(module, format, kPageCount)(instance, &stream, &count), kInvalidArgument)
        << "GetPageCount";
    EXPECT_EQ(count, 0xDEADBEEFu) << "GetPageCount wrote its count";
    EXPECT_EQ(Slot<GetPageInfoFn>(module, format, kPageInfo)(instance, 0, &stream, image.get()), kInvalidArgument)
        << "GetPageInfo";
    EXPECT_EQ(Slot<LoadPageFn>(module, format, kLoad)(instance, 0, &stream, image.get(), &followUps, progress),
              kInvalidArgument)
        << "LoadPage";
    // The operations that change a file are called through the TIFF table only; for DNG the checks
    // end with LoadPage.
    if (format == 1) {
      EXPECT_EQ(Slot<SavePagesFn>(module, format, kSave)(instance, &stream, images, suppliers, data, 1, progress),
                kInvalidArgument)
          << "SavePages";
      EXPECT_EQ(
          Slot<InsertPagesFn>(module, format, kInsert)(instance, 0, &stream, images, suppliers, data, 1, progress),
          kInvalidArgument)
          << "InsertPages";
      EXPECT_EQ(Slot<DeletePagesFn>(module, format, kDelete)(instance, 0, 1, &stream, progress), kInvalidArgument)
          << "DeletePages";
      EXPECT_EQ(Slot<MovePagesFn>(module, format, kMove)(instance, 0, 1, 1, &stream, progress), kInvalidArgument)
          << "MovePages";
    }
    // One stream is shared by all calls above, so a single count covers them all.
    EXPECT_EQ(stream.calls, 0) << "the stream was used";
    const auto* raw = reinterpret_cast<const uint8_t*>(image.get());
    for (size_t i = 0; i < sizeof(HostImage); ++i) {
      if (raw[i] != abitest::kFill) {
        ADD_FAILURE() << "page record written at byte " << i;
        // Reports the first changed byte only, so one stray write of a whole structure does not
        // flood the log.
        break;
      }
    }
    EXPECT_EQ(followUps.count, 0u);
    EXPECT_EQ(followUps.elements, nullptr);
  }

  abitest::Module module;
};

TEST_F(EntryPoints, NullInstanceIsRejected) {
  for (uint32_t format : {0u, 1u}) ExpectAllRejected(format, nullptr, "null instance");
}

// The module has to find out that the memory cannot be read without simply reading it: a plain
// access to the protected page would end the test process with a signal instead of returning an
// error code.
TEST_F(EntryPoints, UnreadableInstanceIsRejected) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Two adjacent pages, of which only the second becomes inaccessible, give an exact border
  // between readable and unreadable bytes. With 4096-byte pages, the crossing instance starts at
  // 4088 and has 8 readable bytes.
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(map);
  // Has to come before mprotect, since it writes to both pages.
  std::memset(bytes, 0, 2 * page);
  ASSERT_EQ(mprotect(bytes + page, page, PROT_NONE), 0);
  for (uint32_t format : {0u, 1u}) {
    ExpectAllRejected(format, bytes + page, "instance in a PROT_NONE page");
    // Readable start, unreadable rest: the whole record has to be readable.
    ExpectAllRejected(format, bytes + page - 8, "instance crossing into a PROT_NONE page");
  }
  munmap(map, 2 * page);
}

// Compares the runtime's live blocks and bytes around three create and destroy pairs per format,
// so a block that any mode leaves behind shows in the totals.
TEST_F(EntryPoints, CreateAndDestroyInstance) {
  for (uint32_t format : {0u, 1u}) {
    SCOPED_TRACE(format);
    MKStats before{}, after{};
    MKGetStats(&before);
    // Creation must succeed for a negative mode as well as for 0 and 1.
    for (int32_t mode : {0, 1, -7}) {
      // A non-null start value tells an output that was never written from one that was set to
      // null.
      void* instance = reinterpret_cast<void*>(uintptr_t(0x1234));
      ASSERT_EQ(Slot<CreateInstanceFn>(module, format, kCreate)(mode, &instance), 0u);
      ASSERT_NE(instance, nullptr);
      ASSERT_NE(instance, reinterpret_cast<void*>(uintptr_t(0x1234)));
      EXPECT_EQ(Slot<DestroyInstanceFn>(module, format, kDestroy)(instance), 0u);
    }
    MKGetStats(&after);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks) << "an instance leaked memory";
    EXPECT_EQ(after.liveBytes, before.liveBytes);
  }
}

// Creation reports success even when it has no instance to give, so a caller has to test the
// pointer and not the result. The non-null start value proves that the null was really written.
TEST_F(EntryPoints, CreateInstanceOutOfMemoryGivesNullAndSuccess) {
  void* instance = reinterpret_cast<void*>(uintptr_t(0x1234));
  MKFailAfter(1);
  const uint32_t r = Slot<CreateInstanceFn>(module, 1, kCreate)(0, &instance);
  // Set back before the checks, so the forced failure is meant for the one call alone.
  MKFailAfter(0);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(instance, nullptr);
}

// With a count of 0 the arrays may all be null, and the call still succeeds. The second call
// passes a result array to show that its first element is not written when there is no item.
TEST_F(EntryPoints, PrepareSaveWithNothingToDo) {
  auto prepare = Slot<PrepareSaveFn>(module, 1, kPrepareSave);
  ASSERT_NE(prepare, nullptr);
  EXPECT_EQ(prepare(0, nullptr, nullptr, nullptr, nullptr), 0u);
  int32_t results[1] = {int32_t(0xA5A5A5A5)};
  EXPECT_EQ(prepare(0, nullptr, nullptr, nullptr, results), 0u);
  EXPECT_EQ(results[0], int32_t(0xA5A5A5A5)) << "no item, no result";
}

TEST_F(EntryPoints, OperationsThatCannotWorkDoNotClaimSuccess) {
  // A fresh instance on an empty stream has no page to load, delete or move;
  // a save into a stream that refuses every write cannot succeed.
  void* instance = nullptr;
  ASSERT_EQ(Slot<CreateInstanceFn>(module, 1, kCreate)(0, &instance), 0u);
  ASSERT_NE(instance, nullptr);
  // Two streams separate the causes: empty has nothing to read, while readOnly still answers seeks
  // and position queries, so a save gets as far as its first write before it fails.
  VectorStream empty;
  VectorStream readOnly;
  readOnly.failWrites = true;

  // One 1x1 true-colour page with an empty property list.
  PropertyList properties{};
  auto image = std::make_unique<HostImage>();
  image->pixelKind = 5;
  image->properties = &properties;
  image->headerSize = 40;
  image->width = 1;
  image->height = 1;
  image->planes = 1;
  // Agrees with the tag set-up, which takes an absent image type as three 8-bit samples, 24 bits
  // in all.
  image->bitCount = 24;
  OperationList followUps{};
  HostImage* images[1] = {image.get()};
  // One row is 1 pixel of 24 bits, so exactly 3 bytes are filled. A larger width or bit count
  // above needs a larger fill here.
  RowSupplier suppliers[1] = {[](uint8_t* row, uint64_t) {
    std::memset(row, 0x80, 3);
    return 0;
  }};
  uint64_t data[1] = {0};

  // LoadPage finds no page 0 among none; the edits read the tree first, and
  // the empty stream's short read of the header is passed up unchanged; the
  // saves pass up the stream's refusal of the page's write.
  struct Case {
    const char* name;
    uint32_t result, expected;
  };
  // The five operations run while this array is initialised, in the order written, and the loop
  // below only compares their results. They share one instance, so each also shows that the
  // failure before it left the instance usable.
  const Case cases[] = {
      {"LoadPage", Slot<LoadPageFn>(module, 1, kLoad)(instance, 0, &empty, image.get(), &followUps, nullptr),
       rc::kPageOutOfRange},
      {"DeletePages", Slot<DeletePagesFn>(module, 1, kDelete)(instance, 0, 1, &empty, nullptr), rc::kStreamShortRead},
      {"MovePages", Slot<MovePagesFn>(module, 1, kMove)(instance, 0, 1, 1, &empty, nullptr), rc::kStreamShortRead},
      {"SavePages", Slot<SavePagesFn>(module, 1, kSave)(instance, &readOnly, images, suppliers, data, 1, nullptr),
       kWriteRefused},
      {"InsertPages",
       Slot<InsertPagesFn>(module, 1, kInsert)(instance, 0, &readOnly, images, suppliers, data, 1, nullptr),
       kWriteRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.name << " returned 0x" << std::hex << c.result;
  }
  // Five failed operations must leave the instance in a state that can still be destroyed
  // normally.
  EXPECT_EQ(Slot<DestroyInstanceFn>(module, 1, kDestroy)(instance), 0u);
  // The list itself is on the stack; its elements are given back through the runtime's own free
  // function.
  MKfree(properties.elements);
}

// --- Identification of hand-built files --------------------------------------

std::vector<uint8_t> LittleEndianTiff(bool withDngVersion) {
  // Header, then one IFD at 8: ImageWidth = 1 (and DNGVersion 1.4.0.0), next 0.
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // The count is the IFD's first field, two bytes with the low one first. The file is 8 + 2 + 12 +
  // 4 = 26 bytes long, or 38 with the second entry, and the count must match the entries added
  // below.
  const uint8_t entries = withDngVersion ? 2 : 1;
  f.insert(f.end(), {entries, 0});
  f.insert(f.end(), {0x00, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0});                      // 256 SHORT 1 = 1
  if (withDngVersion) f.insert(f.end(), {0x12, 0xC6, 1, 0, 4, 0, 0, 0, 1, 4, 0, 0});  // 50706 BYTE 4
  f.insert(f.end(), {0, 0, 0, 0});
  return f;
}

// The same content as the little-endian file, with the bytes of each multi-byte number in reverse
// order.
std::vector<uint8_t> BigEndianTiff(bool withDngVersion) {
  std::vector<uint8_t> f = {'M', 'M', 0, 42, 0, 0, 0, 8};
  const uint8_t entries = withDngVersion ? 2 : 1;
  f.insert(f.end(), {0, entries});
  // A SHORT sits at the start of the 4-byte value field, so the value 1 is stored as 0, 1, 0, 0
  // and not at the field's end.
  f.insert(f.end(), {0x01, 0x00, 0, 3, 0, 0, 0, 1, 0, 1, 0, 0});
  // The four version bytes are single BYTE values, so they keep the order 1, 4, 0, 0 in both byte
  // orders.
  if (withDngVersion) f.insert(f.end(), {0xC6, 0x12, 0, 1, 0, 0, 0, 4, 1, 4, 0, 0});
  f.insert(f.end(), {0, 0, 0, 0});
  return f;
}

// Both probes see the same bytes, and the table states the answer of each. A DNG file gets 1 from
// both, since it is also a TIFF; a plain TIFF gets 1 from the TIFF probe and 3 from the DNG probe.
// A header without pages is treated like a plain TIFF, and an empty stream gives 4 from both.
TEST_F(EntryPoints, ProbeHandBuiltStreams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t tiff, dng;
  };
  const Case cases[] = {
      {"little-endian TIFF", LittleEndianTiff(false), 1, 3}, {"little-endian DNG", LittleEndianTiff(true), 1, 1},
      {"big-endian TIFF", BigEndianTiff(false), 1, 3},       {"big-endian DNG", BigEndianTiff(true), 1, 1},
      {"no pages", {'I', 'I', 42, 0, 0, 0, 0, 0}, 1, 3},     {"empty stream", {}, 4, 4},
  };
  auto probeTiff = Slot<ProbeFn>(module, 1, kProbe);
  auto probeDng = Slot<ProbeFn>(module, 0, kProbe);
  for (const Case& c : cases) {
    // Each probe gets its own copy, so the second starts at position 0 wherever the first one
    // stopped.
    VectorStream a(c.bytes), b(c.bytes);
    EXPECT_EQ(probeTiff(&a), c.tiff) << c.name;
    EXPECT_EQ(probeDng(&b), c.dng) << c.name;
  }
}

}  // namespace
