// ModuleInfo, FormatDescriptor and FormatOperations as the host sees them:
// raw bytes at their offsets, including the bytes the module must leave alone.
#include <gtest/gtest.h>

#include <utility>

#include "abi_support.h"

namespace {

using abitest::Ptr;
using abitest::Record;
using abitest::U32;
using abitest::Wide;

// Checks which bytes the module writes into host records, which it leaves alone and how it refuses
// bad calls. A test builds a Record from a buffer length and a size field, passes it to the
// module, then compares fixed offsets and asks Untouched, whose end is exclusive, about the rest.
// The first four bytes hold the size the host set, so the checks of a refused record start at 4.
// Format index 0 is DNG and 1 is TIFF. Each test has its own module object, and pointers read from
// a record are followed while that object is alive.
constexpr uint32_t kInvalidArgument = 0x82660001;
constexpr uint32_t kBadFormatIndex = 0x82660008;
constexpr uint32_t kRecordTooSmall = 0x826602bc;

class ModuleRecords : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test calls through a module
  // that failed to load.
  void SetUp() override { ASSERT_TRUE(module.ok()) << abitest::ModulePath() << ": " << module.error(); }
  abitest::Module module;
};

// ---------------------------------------------------------------------------
// fmt_GetDllInfo

TEST_F(ModuleRecords, DllInfoRejectsSmallOrMissingRecord) {
  EXPECT_EQ(module.GetDllInfo(nullptr), kInvalidArgument);
  for (uint32_t size : {0u, 8u, 71u}) {
    // The buffer stays at 96 bytes whatever the size field claims, so a write that ignored the
    // field would land where Untouched can see it. Size 71 is one byte short of the 72 accepted in
    // the next test.
    Record info(96, size);
    EXPECT_EQ(module.GetDllInfo(info.data()), kInvalidArgument) << "size " << size;
    EXPECT_EQ(U32(info.data(), 0), size);
    EXPECT_TRUE(info.Untouched(4, 96)) << "size " << size << ": a rejected record was written";
  }
}

// 72 is the smallest accepted size. With 200 the call must succeed too and still write nothing
// from byte 72 on.
TEST_F(ModuleRecords, DllInfoFillsListedFieldsOnly) {
  for (uint32_t size : {72u, 200u}) {
    SCOPED_TRACE(size);
    Record info(size, size);
    ASSERT_EQ(module.GetDllInfo(info.data()), 0u);
    const uint8_t* b = info.data();
    EXPECT_EQ(U32(b, 0), size) << "size field is the host's";
    EXPECT_EQ(U32(b, 4), 0x00030001u);
    EXPECT_EQ(U32(b, 8), 0u);
    EXPECT_EQ(U32(b, 12), 2u);
    const void* empty = Ptr(b, 16);
    ASSERT_NE(empty, nullptr);
    // One 64-bit read compares all eight bytes with zero at once.
    EXPECT_EQ(abitest::At<uint64_t>(empty, 0), 0u) << "the empty record must be 8 zero bytes";
    EXPECT_TRUE(module.Contains(empty));
    EXPECT_EQ(U32(b, 24), 0u);
    EXPECT_TRUE(info.Untouched(28, 48)) << "bytes 28..47 are not the module's";
    EXPECT_NE(Ptr(b, 48), nullptr);
    EXPECT_EQ(Ptr(b, 48), Ptr(b, 56)) << "both hooks are one function";
    EXPECT_NE(Ptr(b, 64), nullptr);
    EXPECT_TRUE(module.Contains(Ptr(b, 64)));
    // For size 72 this range is empty, so only the pass with 200 examines anything here: 128
    // bytes.
    EXPECT_TRUE(info.Untouched(72, size)) << "bytes past the record were written";
  }
}

TEST_F(ModuleRecords, HooksIgnoreArgumentsAndReturnZero) {
  Record info(72, 72);
  ASSERT_EQ(module.GetDllInfo(info.data()), 0u);
  int dummy = 0;
  for (size_t off : {48u, 56u}) {
    // Ptr yields a pointer to const, which reinterpret_cast may not strip, hence the const_cast
    // before the conversion to a function pointer.
    auto hook = reinterpret_cast<uint32_t (*)(void*, void*)>(const_cast<void*>(Ptr(info.data(), off)));
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook(nullptr, nullptr), 0u);
    EXPECT_EQ(hook(&dummy, reinterpret_cast<void*>(uintptr_t(0x10))), 0u);  // not dereferenced
  }
}

// ---------------------------------------------------------------------------
// GetFormatInfo: arguments and sizes

TEST_F(ModuleRecords, FormatIndexOutOfRange) {
  // 2 is the first index past the valid 0 and 1. 0xFFFFFFFF would be -1 in a signed comparison and
  // could pass an upper-bound check there.
  for (uint32_t index : {2u, 3u, 0xFFFFFFFFu}) {
    // Both sizes are large enough, so the index is the only reason left to refuse the call.
    Record desc(96, 96), ops(104, 104);
    EXPECT_EQ(module.GetFormatInfo(index, desc.data(), ops.data()), kBadFormatIndex) << index;
    EXPECT_TRUE(desc.Untouched(4, 96));
    EXPECT_TRUE(ops.Untouched(4, 104));
  }
}

TEST_F(ModuleRecords, NullRecordsAreSkipped) {
  for (uint32_t index : {0u, 1u}) {
    EXPECT_EQ(module.GetFormatInfo(index, nullptr, nullptr), 0u) << index;
    Record desc(96, 96), ops(104, 104);
    EXPECT_EQ(module.GetFormatInfo(index, desc.data(), nullptr), 0u);
    // A zero result alone would not show that the remaining record was handled, so one field of it
    // is checked, here and for the operation table below.
    EXPECT_FALSE(desc.Untouched(4, 8));
    EXPECT_EQ(module.GetFormatInfo(index, nullptr, ops.data()), 0u);
    EXPECT_NE(Ptr(ops.data(), 8), nullptr);
  }
}

TEST_F(ModuleRecords, SmallRecordsAreRejected) {
  for (uint32_t index : {0u, 1u}) {
    SCOPED_TRACE(index);
    {
      // Descriptor too small: nothing is written, the table is not reached.
      Record desc(96, 95), ops(104, 104);
      EXPECT_EQ(module.GetFormatInfo(index, desc.data(), ops.data()), kRecordTooSmall);
      EXPECT_TRUE(desc.Untouched(4, 96));
      EXPECT_TRUE(ops.Untouched(4, 104));
      EXPECT_EQ(module.GetFormatInfo(index, desc.data(), nullptr), kRecordTooSmall);
      EXPECT_TRUE(desc.Untouched(4, 96));
    }
    {
      // Operation table too small: the descriptor before it is already filled.
      Record desc(96, 96), ops(104, 103);
      // A failure code does not mean that nothing was written. The descriptor is handled first, so
      // with sizes 96 and 103 the call fails while the fields at 4 and 88 are already set.
      EXPECT_EQ(module.GetFormatInfo(index, desc.data(), ops.data()), kRecordTooSmall);
      EXPECT_TRUE(ops.Untouched(4, 104));
      EXPECT_EQ(U32(desc.data(), 4), index == 1 ? 0x54494646u : 0x444E4720u);
      EXPECT_NE(Ptr(desc.data(), 88), nullptr);
      // The null descriptor is skipped, so the call gets as far as the table and must refuse its
      // size of 0.
      Record ops0(104, 0);
      EXPECT_EQ(module.GetFormatInfo(index, nullptr, ops0.data()), kRecordTooSmall);
      EXPECT_TRUE(ops0.Untouched(4, 104));
    }
  }
}

// ---------------------------------------------------------------------------
// Descriptors

TEST_F(ModuleRecords, TiffDescriptor) {
  for (uint32_t size : {96u, 160u}) {
    SCOPED_TRACE(size);
    Record desc(size, size);
    ASSERT_EQ(module.GetFormatInfo(1, desc.data(), nullptr), 0u);
    const uint8_t* b = desc.data();
    EXPECT_EQ(U32(b, 0), size);
    EXPECT_EQ(U32(b, 4), 0x54494646u);
    EXPECT_TRUE(desc.Untouched(8, 16));
    EXPECT_EQ(Wide(Ptr(b, 16)), u"TIFF - Tag Image File Format");
    EXPECT_EQ(Wide(Ptr(b, 24)), u"*.tif;*.tiff");
    EXPECT_EQ(Wide(Ptr(b, 32)), u"TIFF Files");
    EXPECT_EQ(Wide(Ptr(b, 40)), u"image/tiff");
    for (size_t off : {16u, 24u, 32u, 40u}) {
      EXPECT_TRUE(module.Contains(Ptr(b, off))) << off;
      EXPECT_TRUE(abitest::InReadOnlyMemory(Ptr(b, off))) << off;
    }

    // The count at 48 belongs to the array at 56, whose rows are two 32-bit values. Row 3, for
    // example, starts at byte 24 and holds 4, then 13 at byte 28.
    EXPECT_EQ(U32(b, 48), 6u);
    const void* saveTypes = Ptr(b, 56);
    ASSERT_NE(saveTypes, nullptr);
    const std::pair<uint32_t, uint32_t> kSaveTypes[] = {{1, 1}, {2, 9}, {3, 10}, {4, 13}, {5, 16}, {6, 21}};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(U32(saveTypes, 8 * i), kSaveTypes[i].first) << "save type row " << i;
      EXPECT_EQ(U32(saveTypes, 8 * i + 4), kSaveTypes[i].second) << "save type row " << i;
    }

    EXPECT_EQ(U32(b, 64), 13u);
    const void* reductions = Ptr(b, 72);
    ASSERT_NE(reductions, nullptr);
    // No first value here is an ITYP choice of the TIFF tables in parameter_tables_test.cpp, while
    // each second value is one. A change to either list has to keep the other in step.
    const std::pair<uint32_t, uint32_t> kReductions[] = {{2, 5},   {3, 5},   {4, 5},   {6, 9},   {7, 9},
                                                         {8, 9},   {11, 10}, {12, 10}, {14, 13}, {15, 13},
                                                         {22, 21}, {23, 21}, {24, 21}};
    for (size_t i = 0; i < 13; ++i) {
      EXPECT_EQ(U32(reductions, 8 * i), kReductions[i].first) << "reduction row " << i;
      EXPECT_EQ(U32(reductions, 8 * i + 4), kReductions[i].second) << "reduction row " << i;
    }
    EXPECT_TRUE(abitest::InReadOnlyMemory(saveTypes));
    EXPECT_TRUE(abitest::InReadOnlyMemory(reductions));

    // The same value is the default ITYP choice of the TIFF save options in
    // parameter_tables_test.cpp.
    EXPECT_EQ(U32(b, 80), 16u);
    EXPECT_NE(Ptr(b, 88), nullptr);
    EXPECT_TRUE(module.Contains(Ptr(b, 88)));
    // Padding after the 32-bit fields is not written.
    EXPECT_TRUE(desc.Untouched(52, 56));
    EXPECT_TRUE(desc.Untouched(68, 72));
    EXPECT_TRUE(desc.Untouched(84, 88));
    EXPECT_TRUE(desc.Untouched(96, size));
  }
}

// The module does not clear what it leaves out: after a successful call for DNG, bytes 48 to 87
// still hold whatever the host put there.
TEST_F(ModuleRecords, DngDescriptorLeavesTiffOnlyFields) {
  Record desc(96, 96);
  ASSERT_EQ(module.GetFormatInfo(0, desc.data(), nullptr), 0u);
  const uint8_t* b = desc.data();
  EXPECT_EQ(U32(b, 0), 96u);
  EXPECT_EQ(U32(b, 4), 0x444E4720u);
  EXPECT_TRUE(desc.Untouched(8, 16));
  EXPECT_EQ(Wide(Ptr(b, 16)), u"DNG - Digital Negative File Format");
  EXPECT_EQ(Wide(Ptr(b, 24)), u"*.dng");
  EXPECT_EQ(Wide(Ptr(b, 32)), u"DNG Files");
  EXPECT_EQ(Wide(Ptr(b, 40)), u"image/dng");
  for (size_t off : {16u, 24u, 32u, 40u}) EXPECT_TRUE(abitest::InReadOnlyMemory(Ptr(b, off))) << off;
  EXPECT_TRUE(desc.Untouched(48, 88)) << "save types, reductions and default type are TIFF's only";
  EXPECT_NE(Ptr(b, 88), nullptr);
  EXPECT_NE(Ptr(b, 88), module.GetParameters(1)) << "DNG has its own parameter tables";
}

// ---------------------------------------------------------------------------
// Operation tables

TEST_F(ModuleRecords, TiffOperationTable) {
  Record ops(128, 128);
  ASSERT_EQ(module.GetFormatInfo(1, nullptr, ops.data()), 0u);
  EXPECT_EQ(U32(ops.data(), 0), 128u);
  EXPECT_TRUE(ops.Untouched(4, 8));
  // Twelve pointers sit at 8, 16 and so on up to 96, and the table ends at 104. Slot 56 has to
  // read as null for TIFF, whereas DNG leaves that slot unwritten.
  for (size_t off = 8; off <= 96; off += 8) {
    if (off == 56) {
      EXPECT_EQ(Ptr(ops.data(), 56), nullptr) << "slot 56 is null for TIFF";
      continue;
    }
    EXPECT_NE(Ptr(ops.data(), off), nullptr) << "slot " << off;
    EXPECT_TRUE(module.Contains(Ptr(ops.data(), off))) << "slot " << off;
  }
  EXPECT_TRUE(ops.Untouched(104, 128));
}

TEST_F(ModuleRecords, DngOperationTableIsReadOnly) {
  Record ops(104, 104);
  ASSERT_EQ(module.GetFormatInfo(0, nullptr, ops.data()), 0u);
  EXPECT_TRUE(ops.Untouched(4, 8));
  // DNG fills the six slots from 8 to 48 only. A host cannot take a later slot as null unless it
  // cleared the record itself.
  for (size_t off = 8; off <= 48; off += 8) {
    EXPECT_NE(Ptr(ops.data(), off), nullptr) << "slot " << off;
    EXPECT_TRUE(module.Contains(Ptr(ops.data(), off))) << "slot " << off;
  }
  EXPECT_TRUE(ops.Untouched(56, 104)) << "DNG offers no operation that changes a stream";
}

TEST_F(ModuleRecords, ProbeAndPageInfoHaveDngVariants) {
  // Neither receives anything that names the format, so each needs its own entry.
  EXPECT_NE(module.Operation(0, 8), module.Operation(1, 8));
  EXPECT_NE(module.Operation(0, 40), module.Operation(1, 40));
}

}  // namespace
