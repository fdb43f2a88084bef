// Progress objects and the host's error texts.
#include <gtest/gtest.h>

#include "host/host_errors.h"
#include "host/progress.h"
#include "platform/runtime.h"

namespace {

TEST(CancelAfterTicks, CancelsFromTheNthTick) {
  host::CancelAfterTicks cancel(3);
  DCallback* progress = &cancel;  // as the module sees it
  progress->Start(10, 1);
  EXPECT_EQ(progress->Tick(1), 1u);
  EXPECT_EQ(progress->Tick(1), 1u);
  EXPECT_EQ(progress->Tick(1), 0u);
  EXPECT_EQ(progress->Tick(1), 0u);
  progress->Finish();
  EXPECT_EQ(cancel.ticks(), 4u);
  EXPECT_EQ(cancel.Done(), 4u);
  EXPECT_EQ(cancel.starts(), 1u);
  EXPECT_EQ(cancel.finishes(), 1u);
  host::CancelAfterTicks never(0);
  EXPECT_EQ(never.Tick(5), 1u);
}

TEST(TerminalProgress, CountsAndNeverCancels) {
  host::TerminalProgress progress("test");
  DCallback* p = &progress;
  p->Start(4, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p->Tick(1), 1u);
  p->Finish();
  EXPECT_EQ(progress.Done(), 4u);
  EXPECT_EQ(progress.Total(), 4u);
}

TEST(HostErrors, StreamTextsAreRegisteredUnderFacilityTwo) {
  host::RegisterHostErrorTexts();
  EXPECT_STREQ(LookupFacilityName(2), "TiffHost");
  EXPECT_STREQ(LookupErrorText(rc::kStreamShortRead), "Fewer bytes available than requested");
  EXPECT_STREQ(LookupErrorText(host::err::kSeekOutOfRange), "Stream position out of range");
  EXPECT_EQ(host::DescribeResult(host::err::kReadOnly), "0x820203EB (TiffHost: Stream is read-only)");
  EXPECT_EQ(host::DescribeResult(0), "0x00000000");
  EXPECT_EQ(host::DescribeResult(0x82770001), "0x82770001");  // nothing registered
}

// The module's codes without a registered text get the host's description;
// warnings get it after the text registered for their number. Here the module
// is not loaded, so no facility name and no module texts.
TEST(HostErrors, ModuleCodesWithoutTextsAreDescribedByTheHost) {
  const struct {
    ResultCode code;
    const char* expected;
  } cases[] = {
      {rc::kUnsupportedLayout, "0x82660013 (sample layout not supported)"},
      {rc::kUnsupportedCompression, "0x82660006 (compression not supported)"},
      {rc::kPageOutOfRange, "0x82660004 (page index out of range)"},
      {rc::kCancelled, "0x826601F4 (cancelled)"},
      {rc::kWarnNoImageData, "0x42662714 (the page has no image data)"},
      {rc::kDirectoryCorrupted, "0x82662711"},  // registered by the module itself
      {0x82660099, "0x82660099"},               // not one of the module's codes
      {0x42660006, "0x42660006"},               // a warning the module never gives
  };
  for (const auto& c : cases) EXPECT_EQ(host::DescribeResult(c.code), c.expected);
}

}  // namespace
