/*
 * Wraps another stream and decides before each forwarded call whether a rule makes it fail. The
 * stream methods first ask Check, which advances the counters and picks the failing rule, and then
 * either return that rule's code as a stream failure or call the inner stream.
 */
#include "host/fault_stream.h"

#include <bit>

namespace host {
namespace {
// Turns a single bit into an array index: kWrite, 4, gives 2.
int OpIndex(uint32_t op) { return std::countr_zero(op); }
}  // namespace

void FaultStream::AddRule(const FaultRule& rule) {
  try {
    rules_.push_back(Active{rule});
  } catch (...) {
    // Tests only: a rule that cannot be stored is simply absent.
  }
}

// Combined masks such as kAnyRead have no counter and give 0.
uint64_t FaultStream::Calls(uint32_t op) const {
  if (std::popcount(op) != 1 || op > faultop::kSize) return 0;
  return calls_[OpIndex(op)];
}

// The loop doesn't stop at the first failing rule, so later ones keep counting; the earliest added
// rule supplies the code, and the call adds one fault. With nth 3, calls 1 and 2 pass and 3 fails;
// a sticky rule also fails 4 onwards.
const FaultRule* FaultStream::Check(uint32_t op) {
  ++calls_[OpIndex(op)];
  const FaultRule* failing = nullptr;
  for (Active& a : rules_) {
    if (!(a.rule.ops & op)) continue;
    ++a.seen;
    bool fails = a.seen == a.rule.nth || (a.fired && a.rule.sticky);
    if (fails) {
      a.fired = true;
      if (!failing) failing = &a.rule;
    }
  }
  if (failing) ++faults_;
  return failing;
}

int64_t FaultStream::Position() {
  if (const FaultRule* r = Check(faultop::kPosition)) return StreamFailure(r->code);
  return inner_.Position();
}

int64_t FaultStream::Size() {
  if (const FaultRule* r = Check(faultop::kSize)) return StreamFailure(r->code);
  return inner_.Size();
}

int64_t FaultStream::Seek(uint32_t origin, int64_t offset) {
  if (const FaultRule* r = Check(faultop::kSeek)) return StreamFailure(r->code);
  return inner_.Seek(origin, offset);
}

int64_t FaultStream::Read(void* buffer, uint32_t count) {
  if (const FaultRule* r = Check(faultop::kRead)) return StreamFailure(r->code);
  return inner_.Read(buffer, count);
}

int64_t FaultStream::ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) {
  if (const FaultRule* r = Check(faultop::kReadAt)) return StreamFailure(r->code);
  return inner_.ReadAt(buffer, count, origin, offset);
}

int64_t FaultStream::Write(const void* buffer, uint32_t count) {
  if (const FaultRule* r = Check(faultop::kWrite)) {
    // Capped at the request: writeThrough 10 passes on 10 bytes of 100, but 4 of 4, and failure is
    // reported either way.
    uint32_t through = r->writeThrough < count ? r->writeThrough : count;
    if (through) inner_.Write(buffer, through);
    return StreamFailure(r->code);
  }
  return inner_.Write(buffer, count);
}

}  // namespace host
