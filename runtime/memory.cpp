// Allocator of the runtime: malloc with a size header, so that statistics and
// fault injection for tests come for free.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/runtime.h"

namespace {
constexpr size_t kHeader = 16;  // keeps the user block 16-byte aligned
std::atomic<uint64_t> liveBlocks{0};
std::atomic<uint64_t> liveBytes{0};
std::atomic<uint64_t> peakBytes{0};
std::atomic<uint64_t> largestRequest{0};
std::atomic<uint64_t> failCountdown{0};

// 0: no injected failures; 1: every call fails; n: the n-th call from now on
// is the first to fail.
bool ShouldFail() {
  uint64_t n = failCountdown.load();
  while (n > 1) {
    if (failCountdown.compare_exchange_weak(n, n - 1)) return false;
  }
  return n == 1;
}

void NoteRequest(uint64_t size) {
  uint64_t seen = largestRequest.load();
  while (size > seen && !largestRequest.compare_exchange_weak(seen, size)) {
  }
}

void AddLive(uint64_t size) {
  uint64_t now = liveBytes.fetch_add(size) + size;
  uint64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

uint64_t& SizeOf(void* user) { return *reinterpret_cast<uint64_t*>(static_cast<char*>(user) - kHeader); }
}  // namespace

extern "C" {

void* MKallocI(uint64_t size, uint32_t /*flags*/) {
  NoteRequest(size);
  if (ShouldFail() || size > (uint64_t(1) << 47)) return nullptr;
  char* raw = static_cast<char*>(std::malloc(size + kHeader));
  if (!raw) return nullptr;
  *reinterpret_cast<uint64_t*>(raw) = size;
  liveBlocks.fetch_add(1);
  AddLive(size);
  return raw + kHeader;
}

void* MKreallocI(void* block, uint64_t size, uint32_t /*flags*/) {
  if (!block) return MKallocI(size, 255);
  NoteRequest(size);
  if (ShouldFail() || size > (uint64_t(1) << 47)) return nullptr;
  uint64_t old = SizeOf(block);
  char* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - kHeader, size + kHeader));
  if (!raw) return nullptr;
  *reinterpret_cast<uint64_t*>(raw) = size;
  liveBytes.fetch_sub(old);
  AddLive(size);
  return raw + kHeader;
}

void MKfree(void* block) {
  if (!block) return;
  liveBytes.fetch_sub(SizeOf(block));
  liveBlocks.fetch_sub(1);
  std::free(static_cast<char*>(block) - kHeader);
}

void MKGetStats(MKStats* stats) {
  if (!stats) return;
  stats->liveBlocks = liveBlocks.load();
  stats->liveBytes = liveBytes.load();
  stats->peakBytes = peakBytes.load();
  stats->largestRequest = largestRequest.load();
}

void MKResetPeak() {
  peakBytes.store(liveBytes.load());
  largestRequest.store(0);
}

void MKFailAfter(uint64_t n) { failCountdown.store(n); }
}
