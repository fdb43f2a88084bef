// Host-side base of the HostStream implementations. The module sees only the
// HostStream slots; the virtual destructor declared here lands after them in
// the table, so the slot order the module relies on is unchanged.
//
// Semantics shared by every host stream:
// - Seek to a position before 0 or beyond the size fails (exactly the size is
//   fine); the module's identification relies on out-of-range seeks failing.
// - Read reads exactly count bytes or fails with kStreamShortRead (low 32 bits:
//   bytes available), reading nothing and leaving the position.
// - ReadAt leaves the position alone; fewer bytes than asked fail the same way;
//   on success the low 32 bits give the bytes read.
// - Write writes at the position and extends the stream at its end.
// - No operation throws; failures are StreamFailure(code).
#pragma once

#include <cstdint>

#include "host/host_errors.h"
#include "platform/host_abi.h"

namespace host {

class Stream : public HostStream {
 public:
  Stream() { RegisterHostErrorTexts(); }
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Slots the module never calls.
  int64_t Reserved0() final { return StreamFailure(err::kUnsupported); }
  int64_t Reserved1() final { return StreamFailure(err::kUnsupported); }
  int64_t Reserved2() final { return StreamFailure(err::kUnsupported); }

  // Resolves (origin, offset) against position and size; -1 for a bad origin
  // or a target outside 0..size.
  static int64_t Target(uint32_t origin, int64_t offset, int64_t position, int64_t size);
};

inline int64_t Stream::Target(uint32_t origin, int64_t offset, int64_t position, int64_t size) {
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = position;
      break;
    case 2:
      base = size;
      break;
    default:
      return -1;
  }
  // Offsets come from files: keep the sum from overflowing.
  if (offset > 0 && base > INT64_MAX - offset) return -1;
  int64_t target = base + offset;
  if (target < 0 || target > size) return -1;
  return target;
}

}  // namespace host
