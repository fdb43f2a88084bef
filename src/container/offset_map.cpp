/*
 * Keeps offset and position pairs in one slot array, probed from an offset's home slot to its
 * match or the first unused slot. Put leaves at least half the slots unused, so every probe ends.
 * Its result goes to Restore, and repeated Puts of one offset must be undone in reverse order.
 */
#include "container/offset_map.h"

#include <cstring>

#include "platform/runtime.h"

OffsetMap::~OffsetMap() { MKfree(slots_); }

uint64_t OffsetMap::Home(uint32_t offset) const {
  // Fibonacci hashing spreads the regular offsets of IFD chains.
  return (uint64_t(offset) * 0x9E3779B97F4A7C15ull) >> 20 & (capacity_ - 1);
}

bool OffsetMap::Rehash(uint64_t capacity) {
  auto* fresh = static_cast<Slot*>(MKallocI(capacity * sizeof(Slot), 255));
  if (!fresh) return false;
  std::memset(fresh, 0, capacity * sizeof(Slot));
  Slot* old = slots_;
  uint64_t oldCapacity = capacity_;
  slots_ = fresh;
  capacity_ = capacity;
  // Home depends on the capacity, so each entry is placed anew.
  for (uint64_t i = 0; i < oldCapacity; ++i) {
    if (!old[i].used) continue;
    uint64_t s = Home(old[i].offset);
    while (slots_[s].used) s = (s + 1) & (capacity_ - 1);
    slots_[s] = old[i];
  }
  MKfree(old);
  return true;
}

int64_t OffsetMap::Find(uint32_t offset) const {
  if (!capacity_) return -1;
  for (uint64_t s = Home(offset);; s = (s + 1) & (capacity_ - 1)) {
    if (!slots_[s].used) return -1;
    if (slots_[s].offset == offset) return slots_[s].position;
  }
}

int64_t OffsetMap::Put(uint32_t offset, int64_t position, bool* ok) {
  *ok = true;
  // 64 slots hold 32 entries; the next Put doubles them, even if it only replaces a position.
  if ((size_ + 1) * 2 > capacity_ && !Rehash(capacity_ ? capacity_ * 2 : 64)) {
    *ok = false;
    return -1;
  }
  uint64_t s = Home(offset);
  while (slots_[s].used) {
    if (slots_[s].offset == offset) {
      int64_t previous = slots_[s].position;
      slots_[s].position = position;
      return previous;
    }
    s = (s + 1) & (capacity_ - 1);
  }
  slots_[s] = Slot{offset, 1, position};
  ++size_;
  return -1;
}

void OffsetMap::Erase(uint64_t hole) {
  // Backward-shift deletion keeps every probe sequence unbroken.
  slots_[hole].used = 0;
  --size_;
  for (uint64_t s = (hole + 1) & (capacity_ - 1); slots_[s].used; s = (s + 1) & (capacity_ - 1)) {
    uint64_t home = Home(slots_[s].offset);
    // Move the slot into the hole when its home does not lie in (hole, s].
    bool between = hole < s ? (home > hole && home <= s) : (home > hole || home <= s);
    // With the hole at 5, an entry in slot 7 whose home is 6 stays, as its probe never crosses 5;
    // with home 4 it moves to 5, and 7 becomes the hole.
    if (!between) {
      slots_[hole] = slots_[s];
      slots_[s].used = 0;
      hole = s;
    }
  }
}

void OffsetMap::Restore(uint32_t offset, int64_t previous) {
  if (!capacity_) return;
  for (uint64_t s = Home(offset);; s = (s + 1) & (capacity_ - 1)) {
    if (!slots_[s].used) return;
    if (slots_[s].offset == offset) {
      // Negative means Put added the entry, so stored positions must not be negative.
      if (previous < 0)
        Erase(s);
      else
        slots_[s].position = previous;
      return;
    }
  }
}
