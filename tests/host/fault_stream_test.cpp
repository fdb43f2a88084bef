/*
 * Exercises a stream wrapper that makes chosen calls fail on demand. Each test wraps an in-memory
 * stream, adds rules giving the kinds of call to match and which matching call fails, then
 * compares results, counters and the inner stream's contents. Data and failures share one return
 * value, so failures are recognised through StreamFailed or StreamCode.
 */
#include "host/fault_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/memory_stream.h"

namespace {

using host::FaultRule;
namespace op = host::faultop;

// Each byte equals its offset (modulo 256), so a value read back shows where it came from: after a
// seek to 4, the first byte read is 4.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(FaultStream, PassesCallsThroughWithoutRules) {
  host::MemoryStream inner(Bytes(16));
  host::FaultStream s(inner);
  uint8_t b[4];
  EXPECT_EQ(s.Size(), 16);
  EXPECT_EQ(s.Seek(0, 4), 4);
  EXPECT_EQ(s.Read(b, 4), 4);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(s.Position(), 8);
  EXPECT_EQ(s.ReadAt(b, 2, 0, 14), 2);
  // Offset 14 plus 4 bytes ends at 18, past the 16 held. The call still counts as a ReadAt, but
  // not as an injected fault.
  EXPECT_EQ(StreamCode(s.ReadAt(b, 4, 0, 14)), rc::kStreamShortRead);  // inner failures pass too
  EXPECT_EQ(s.FaultsInjected(), 0u);
  EXPECT_EQ(s.Calls(op::kRead), 1u);
  EXPECT_EQ(s.Calls(op::kReadAt), 2u);
  EXPECT_EQ(s.Calls(op::kSeek), 1u);
}

TEST(FaultStream, FailsTheNthReadOnly) {
  host::MemoryStream inner(Bytes(16));
  host::FaultStream s(inner);
  // The fields left out take their defaults: the rule fires once and reports kInjectedFault.
  s.AddRule(FaultRule{op::kRead, 3});
  uint8_t b[1];
  EXPECT_EQ(s.Read(b, 1), 1);
  EXPECT_EQ(s.Seek(0, 1), 1);  // seeks are not counted by this rule
  EXPECT_EQ(s.Read(b, 1), 1);
  int64_t r = s.Read(b, 1);
  EXPECT_EQ(StreamCode(r), host::err::kInjectedFault);
  EXPECT_EQ(s.Position(), 2);  // the failed read did nothing
  EXPECT_EQ(s.Read(b, 1), 1);  // not sticky: later reads work
  EXPECT_EQ(s.FaultsInjected(), 1u);
}

TEST(FaultStream, SeparateRulesCountKindsSeparately) {
  host::MemoryStream inner(Bytes(16));
  host::FaultStream s(inner);
  s.AddRule(FaultRule{op::kSeek, 2});
  s.AddRule(FaultRule{op::kWrite, 1});
  uint8_t b[1] = {9};
  EXPECT_EQ(s.Seek(0, 0), 0);
  EXPECT_TRUE(StreamFailed(s.Write(b, 1)));  // first write
  EXPECT_TRUE(StreamFailed(s.Seek(0, 0)));   // second seek
  EXPECT_EQ(s.Seek(0, 0), 0);
  EXPECT_EQ(s.Write(b, 1), 1);
  EXPECT_EQ(inner.bytes()[0], 9);
}

TEST(FaultStream, OneRuleCountsSeveralKindsTogether) {
  host::MemoryStream inner(Bytes(16));
  host::FaultStream s(inner);
  // Kinds are bit flags, and the combined rule keeps one shared count, so the third matching call
  // fails whatever its kind.
  s.AddRule(FaultRule{op::kRead | op::kWrite | op::kSeek, 3});
  uint8_t b[1];
  EXPECT_EQ(s.Seek(0, 0), 0);                // 1
  EXPECT_EQ(s.Read(b, 1), 1);                // 2
  EXPECT_TRUE(StreamFailed(s.Write(b, 1)));  // 3
  EXPECT_EQ(s.ReadAt(b, 1, 0, 0), 1);        // ReadAt is not in the rule
}

TEST(FaultStream, StickyRuleFailsEverythingAfter) {
  host::MemoryStream inner(Bytes(16));
  host::FaultStream s(inner);
  s.AddRule(FaultRule{op::kWrite, 2, true, 0x82020999});
  uint8_t b[2] = {1, 2};
  EXPECT_EQ(s.Write(b, 1), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StreamCode(s.Write(b, 1)), 0x82020999u);
  EXPECT_EQ(s.FaultsInjected(), 3u);
  // Stickiness covers just the kinds in the rule, so seeks and reads still succeed.
  EXPECT_EQ(s.Seek(0, 0), 0);
  EXPECT_EQ(s.Read(b, 2), 2);
}

TEST(FaultStream, PositionAndSizeFailAndAreCounted) {
  host::MemoryStream inner(Bytes(16));
  host::FaultStream s(inner);
  s.AddRule(FaultRule{op::kPosition, 2});
  s.AddRule(FaultRule{op::kSize, 1, false, 0x82020998});
  EXPECT_EQ(StreamCode(s.Size()), 0x82020998u);
  EXPECT_EQ(s.Size(), 16);
  EXPECT_EQ(s.Seek(0, 5), 5);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(StreamCode(s.Position()), host::err::kInjectedFault);
  EXPECT_EQ(s.Position(), 5);
  // Calls counts failed calls too: three Position calls, the second of them failed.
  EXPECT_EQ(s.Calls(op::kPosition), 3u);
  EXPECT_EQ(s.Calls(op::kSize), 2u);
  EXPECT_EQ(s.FaultsInjected(), 2u);
}

TEST(FaultStream, TornWritePassesSomeBytesOn) {
  host::MemoryStream inner;
  host::FaultStream s(inner);
  FaultRule rule{op::kWrite, 1};
  // The write reports failure even though its first 3 bytes reach the inner stream.
  rule.writeThrough = 3;
  s.AddRule(rule);
  std::vector<uint8_t> data = Bytes(10);
  EXPECT_TRUE(StreamFailed(s.Write(data.data(), 10)));
  EXPECT_EQ(inner.bytes(), std::vector<uint8_t>({0, 1, 2}));
}

TEST(FaultStream, ClearRulesStopsFaults) {
  host::MemoryStream inner(Bytes(4));
  host::FaultStream s(inner);
  s.AddRule(FaultRule{op::kAll, 1, true});
  EXPECT_TRUE(StreamFailed(s.Seek(0, 0)));
  // Without this, the sticky rule on all kinds would fail the next seek as well.
  s.ClearRules();
  EXPECT_EQ(s.Seek(0, 0), 0);
}

}  // namespace
