// Map from file offset to a position on the current directory path, for the
// loop test of tree reading: one look-up per directory instead of a walk up
// the whole path. Open addressing with linear probing; memory from the runtime.
#pragma once

#include <cstdint>

class OffsetMap {
 public:
  OffsetMap() = default;
  ~OffsetMap();
  OffsetMap(const OffsetMap&) = delete;
  OffsetMap& operator=(const OffsetMap&) = delete;

  // Position stored for the offset, or -1.
  int64_t Find(uint32_t offset) const;
  // Stores the position and returns the one it replaces (-1 for none); false
  // in *ok when memory ran out (the map is then unchanged).
  int64_t Put(uint32_t offset, int64_t position, bool* ok);
  // Puts back what Put replaced: the previous position, or removal for -1.
  void Restore(uint32_t offset, int64_t previous);

 private:
  struct Slot {
    uint32_t offset;
    uint32_t used;
    int64_t position;
  };
  bool Rehash(uint64_t capacity);
  uint64_t Home(uint32_t offset) const;
  void Erase(uint64_t slot);

  Slot* slots_ = nullptr;
  uint64_t capacity_ = 0;  // a power of two
  uint64_t size_ = 0;
};
