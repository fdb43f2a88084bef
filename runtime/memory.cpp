// Allocator of the runtime: malloc with a size header, so that statistics and
// fault injection for tests come for free. Large blocks freed are kept in a
// small cache and handed out again: page loads allocate strip-sized buffers
// over and over, and fresh large blocks cost a page fault per 4 KiB.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/runtime.h"

namespace {
constexpr size_t kHeader = 16;  // keeps the user block 16-byte aligned
// Statistics and the failure countdown order nothing between callers, so they
// are relaxed: ordered operations here would make every allocation a point of
// synchronisation between threads, which hides their races from
// ThreadSanitizer.
constexpr auto kRelaxed = std::memory_order_relaxed;
std::atomic<uint64_t> liveBlocks{0};
std::atomic<uint64_t> liveBytes{0};
std::atomic<uint64_t> peakBytes{0};
std::atomic<uint64_t> largestRequest{0};
std::atomic<uint64_t> failCountdown{0};
std::atomic<bool> failOnce{false};
std::atomic<uint64_t> requests{0};

// 0: no injected failures; 1: every call fails (or, once only, the next one);
// n: the n-th call from now on is the first to fail.
bool ShouldFail() {
  requests.fetch_add(1, kRelaxed);
  uint64_t n = failCountdown.load(kRelaxed);
  while (n > 1) {
    if (failCountdown.compare_exchange_weak(n, n - 1, kRelaxed)) return false;
  }
  if (n == 1 && failOnce.load(kRelaxed)) return failCountdown.compare_exchange_strong(n, 0, kRelaxed);
  return n == 1;
}

void NoteRequest(uint64_t size) {
  uint64_t seen = largestRequest.load(kRelaxed);
  while (size > seen && !largestRequest.compare_exchange_weak(seen, size, kRelaxed)) {
  }
}

void AddLive(uint64_t size) {
  uint64_t now = liveBytes.fetch_add(size, kRelaxed) + size;
  uint64_t peak = peakBytes.load(kRelaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, kRelaxed)) {
  }
}

uint64_t& SizeOf(void* user) { return *reinterpret_cast<uint64_t*>(static_cast<char*>(user) - kHeader); }
// Bytes the block can hold (at least its size).
uint64_t& CapacityOf(void* user) { return *reinterpret_cast<uint64_t*>(static_cast<char*>(user) - kHeader + 8); }

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer every block goes back at once, so that a use
// after free is caught.
constexpr bool kCacheOn = false;
#else
constexpr bool kCacheOn = true;
#endif
constexpr uint64_t kCacheMin = uint64_t(256) << 10;
constexpr uint64_t kCacheMaxTotal = uint64_t(512) << 20;
constexpr int kCacheSlots = 4;
struct CachedBlock {
  char* raw;
  uint64_t capacity;
};
std::mutex cacheLock;
CachedBlock cache[kCacheSlots];
uint64_t cachedBytes = 0;

// A cached block that holds size bytes without wasting more than half again.
char* TakeCached(uint64_t size) {
  if (!kCacheOn || size < kCacheMin) return nullptr;
  std::lock_guard<std::mutex> guard(cacheLock);
  int best = -1;
  for (int i = 0; i < kCacheSlots; ++i) {
    const uint64_t c = cache[i].capacity;
    if (cache[i].raw && c >= size && c - size <= size / 2 && (best < 0 || c < cache[best].capacity)) best = i;
  }
  if (best < 0) return nullptr;
  char* raw = cache[best].raw;
  cachedBytes -= cache[best].capacity;
  cache[best] = CachedBlock{nullptr, 0};
  return raw;
}

// Keeps a large freed block; false when it is to be released.
bool KeepCached(char* raw, uint64_t capacity) {
  if (!kCacheOn || capacity < kCacheMin) return false;
  std::lock_guard<std::mutex> guard(cacheLock);
  if (cachedBytes + capacity > kCacheMaxTotal) return false;
  for (int i = 0; i < kCacheSlots; ++i) {
    if (!cache[i].raw) {
      cache[i] = CachedBlock{raw, capacity};
      cachedBytes += capacity;
      return true;
    }
  }
  return false;
}
}  // namespace

extern "C" {

void* MKallocI(uint64_t size, uint32_t /*flags*/) {
  NoteRequest(size);
  if (ShouldFail() || size > (uint64_t(1) << 47)) return nullptr;
  char* raw = TakeCached(size);
  if (raw) {
    *reinterpret_cast<uint64_t*>(raw) = size;
  } else {
    raw = static_cast<char*>(std::malloc(size + kHeader));
    if (!raw) return nullptr;
    *reinterpret_cast<uint64_t*>(raw) = size;
    *reinterpret_cast<uint64_t*>(raw + 8) = size;
  }
  liveBlocks.fetch_add(1, kRelaxed);
  AddLive(size);
  return raw + kHeader;
}

void* MKreallocI(void* block, uint64_t size, uint32_t /*flags*/) {
  if (!block) return MKallocI(size, 255);
  NoteRequest(size);
  if (ShouldFail() || size > (uint64_t(1) << 47)) return nullptr;
  uint64_t old = SizeOf(block);
  if (kCacheOn && size <= CapacityOf(block) && size >= CapacityOf(block) / 2) {
    SizeOf(block) = size;  // fits where it is
    liveBytes.fetch_sub(old, kRelaxed);
    AddLive(size);
    return block;
  }
  char* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - kHeader, size + kHeader));
  if (!raw) return nullptr;
  *reinterpret_cast<uint64_t*>(raw) = size;
  *reinterpret_cast<uint64_t*>(raw + 8) = size;
  liveBytes.fetch_sub(old, kRelaxed);
  AddLive(size);
  return raw + kHeader;
}

void MKfree(void* block) {
  if (!block) return;
  liveBytes.fetch_sub(SizeOf(block), kRelaxed);
  liveBlocks.fetch_sub(1, kRelaxed);
  char* raw = static_cast<char*>(block) - kHeader;
  if (!KeepCached(raw, CapacityOf(block))) std::free(raw);
}

void MKGetStats(MKStats* stats) {
  if (!stats) return;
  stats->liveBlocks = liveBlocks.load(kRelaxed);
  stats->liveBytes = liveBytes.load(kRelaxed);
  stats->peakBytes = peakBytes.load(kRelaxed);
  stats->largestRequest = largestRequest.load(kRelaxed);
}

void MKResetPeak() {
  peakBytes.store(liveBytes.load(kRelaxed), kRelaxed);
  largestRequest.store(0, kRelaxed);
}

void MKFailAfter(uint64_t n) {
  failOnce.store(false, kRelaxed);
  failCountdown.store(n, kRelaxed);
}

void MKFailNth(uint64_t n) {
  failOnce.store(true, kRelaxed);
  failCountdown.store(n, kRelaxed);
}

uint64_t MKRequestCount() { return requests.load(kRelaxed); }
}
