// A stream that passes every call to another stream and fails chosen ones:
// the N-th position, size, read, write or seek, counted per kind or over
// several kinds together, once or from then on. For the tests of write paths: after a
// failed write, the pages an operation did not mean to change must still load.
#pragma once

#include <cstdint>
#include <vector>

#include "host/stream.h"

namespace host {

namespace faultop {
constexpr uint32_t kRead = 1;
constexpr uint32_t kReadAt = 2;
constexpr uint32_t kWrite = 4;
constexpr uint32_t kSeek = 8;
constexpr uint32_t kPosition = 16;
constexpr uint32_t kSize = 32;
constexpr uint32_t kAnyRead = kRead | kReadAt;
constexpr uint32_t kAll = kRead | kReadAt | kWrite | kSeek | kPosition | kSize;
constexpr uint32_t kKinds = 6;  // single bits from kRead to kSize
}  // namespace faultop

struct FaultRule {
  uint32_t ops = faultop::kAll;  // the kinds this rule counts (faultop bits)
  uint64_t nth = 1;              // the n-th counted call fails (1 = the next one)
  bool sticky = false;           // every counted call after it fails too
  ResultCode code = err::kInjectedFault;
  // A failing write first passes this many of its bytes on (a torn write).
  uint32_t writeThrough = 0;
};

class FaultStream final : public Stream {
 public:
  // The inner stream is not owned and must outlive this one.
  explicit FaultStream(Stream& inner) : inner_(inner) {}

  // Each rule has its own counter: add one rule per kind to count kinds
  // separately, or one rule over several kinds to count them together.
  void AddRule(const FaultRule& rule);
  void ClearRules() { rules_.clear(); }

  // Calls seen of one kind (a single faultop bit), failed ones included.
  uint64_t Calls(uint32_t op) const;
  uint64_t FaultsInjected() const { return faults_; }

  int64_t Position() override;
  int64_t Size() override;
  int64_t Seek(uint32_t origin, int64_t offset) override;
  int64_t Read(void* buffer, uint32_t count) override;
  int64_t Write(const void* buffer, uint32_t count) override;
  int64_t ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) override;

 private:
  struct Active {
    FaultRule rule;
    uint64_t seen = 0;
    bool fired = false;
  };
  // Counts the call in every rule; returns the rule that fails it, or null.
  const FaultRule* Check(uint32_t op);

  Stream& inner_;
  std::vector<Active> rules_;
  uint64_t calls_[faultop::kKinds] = {};
  uint64_t faults_ = 0;
};

}  // namespace host
