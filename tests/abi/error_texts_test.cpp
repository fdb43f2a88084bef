// The module's error texts as registered with the runtime library: the table
// as handed over (12-byte records), the facility name, and the removal of the
// registration when the module is unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "abi_support.h"
#include "platform/runtime.h"

namespace {

constexpr uint32_t kFacility = 102;

struct ExpectedText {
  uint32_t code;
  const char* text;
};
constexpr ExpectedText kTexts[] = {
    {0x2710, "Position Out of File"},
    {0x2711, "TIFF Directory Corrupted"},
    {0x2716, "TIFF SubDirectory Corrupted"},
    {0x2712, "Need More Buffer"},
    {0x2713, "Palette Corrupted"},
    {0x2714, "Image not Found"},
    {0x2715, "Stream Corrupted"},
    {0x2717, "Decompress Initialization Error"},
    {0x2718, "Decompress Error"},
    {0x2719, "Compress Initialization Error"},
    {0x271a, "Compress Error"},
    {0x271b, "Incorrect Coding Scheme"},
};

// Checks the registration of facility 102 against the expected table.
void ExpectRegistered(const abitest::Module& module) {
  uint64_t count = 0;
  const void* table = LookupFacilityTable(kFacility, &count);
  ASSERT_NE(table, nullptr) << "facility 102 not registered";
  ASSERT_EQ(count, 12u);
  EXPECT_TRUE(module.Contains(table));
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(abitest::U32(table, 12 * i), kTexts[i].code);
    const char* text = static_cast<const char*>(abitest::Ptr(table, 12 * i + 4));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, kTexts[i].text);
    EXPECT_TRUE(abitest::InReadOnlyMemory(text));
  }
  const char* name = LookupFacilityName(kFacility);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "FormatTiff");
}

bool ModuleIsLoaded() {
  void* h = dlopen(abitest::ModulePath(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

void ExpectNotRegistered() {
  uint64_t count = 99;
  EXPECT_EQ(LookupFacilityTable(kFacility, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(LookupFacilityName(kFacility), nullptr);
  EXPECT_EQ(LookupErrorText(0x82662715), nullptr);
}

TEST(ErrorTexts, RegisteredWhileLoaded) {
  abitest::Module module;
  ASSERT_TRUE(module.ok()) << module.error();
  ExpectRegistered(module);
  // Failure and warning codes of the module both find their text.
  const char* failure = LookupErrorText(0x82662715);
  const char* warning = LookupErrorText(0x42662711);
  ASSERT_NE(failure, nullptr);
  ASSERT_NE(warning, nullptr);
  EXPECT_STREQ(failure, "Stream Corrupted");
  EXPECT_STREQ(warning, "TIFF Directory Corrupted");
}

TEST(ErrorTexts, UnloadRemovesRegistrationAndReloadRestoresIt) {
  // This test holds the only handle on the module, so dlclose unloads it.
  ASSERT_FALSE(ModuleIsLoaded()) << "module loaded before the test";
  {
    abitest::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    ExpectRegistered(module);
  }
  ASSERT_FALSE(ModuleIsLoaded()) << "dlclose did not unload the module (unique or nodelete symbols?)";
  ExpectNotRegistered();
  {
    abitest::Module again;
    ASSERT_TRUE(again.ok()) << again.error();
    ExpectRegistered(again);
  }
  ExpectNotRegistered();
}

}  // namespace
