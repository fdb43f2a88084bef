// Shared pieces of the benchmark programs: timing, medians, and libtiff
// reading from bytes in memory (read-only, mapped, as libtiff reads a file).
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Sorts its own copy, so the caller's run order survives. An even count gives the upper of the two
// middle values, not their mean: for 1, 2, 3, 4 the index is 4 / 2 = 2, which yields 3.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- libtiff over memory ----
struct MemFile {
  // Borrowed, not owned: the vector must outlive the open TIFF and not be resized meanwhile,
  // because MemMap hands out its data pointer.
  const std::vector<uint8_t>* bytes;
  uint64_t pos = 0;
};
inline tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  uint64_t size = m->bytes->size();
  // Reads near the end come back short and reads at or past it give 0: 10 bytes asked for at pos
  // 95 of 100 yield 5.
  uint64_t take = m->pos >= size ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), size - m->pos);
  std::memcpy(buf, m->bytes->data() + m->pos, take);
  m->pos += take;
  return static_cast<tmsize_t>(take);
}
inline tmsize_t MemWrite(thandle_t, void*, tmsize_t) { return -1; }
inline toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(m->pos)
                                      : static_cast<int64_t>(m->bytes->size());
  // The signed arithmetic lets a negative offset, wrapped in the unsigned toff_t, move backwards
  // from pos or the end.
  m->pos = static_cast<uint64_t>(base + static_cast<int64_t>(off));
  return m->pos;
}
inline int MemClose(thandle_t) { return 0; }
inline toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->bytes->size(); }
inline int MemMap(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<MemFile*>(h);
  *base = const_cast<uint8_t*>(m->bytes->data());
  *size = m->bytes->size();
  return 1;
}
inline void MemUnmap(thandle_t, void*, toff_t) {}
inline void Quiet(const char*, const char*, va_list) {}

// The TIFF keeps the address of m as its handle, so m must stay alive until TIFFClose.
inline TIFF* OpenLibtiff(MemFile& m) {
  m.pos = 0;
  return TIFFClientOpen("memory", "r", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

}  // namespace bench
