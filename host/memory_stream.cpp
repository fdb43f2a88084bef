/*
 * Serves reads and writes from one growable buffer, with a position that Seek, Read and Write
 * share and ReadAt leaves alone. These three move the position only once their checks have passed,
 * so a failed call can be tried again from the same place.
 */
#include "host/memory_stream.h"

#include <cstring>
#include <new>

namespace host {

int64_t MemoryStream::Seek(uint32_t origin, int64_t offset) {
  if (origin > 2) return StreamFailure(err::kBadOrigin);
  int64_t target = Target(origin, offset, position_, Size());
  if (target < 0) return StreamFailure(err::kSeekOutOfRange);
  position_ = target;
  return position_;
}

int64_t MemoryStream::Read(void* buffer, uint32_t count) {
  int64_t available = Size() - position_;
  // Reads are all or nothing: with 10 bytes, position 8 and count 4, it fails, reports 2 available
  // and copies nothing.
  if (available < count) return StreamFailure(err::kShortRead, static_cast<uint32_t>(available));
  if (count) std::memcpy(buffer, bytes_.data() + position_, count);
  position_ += count;
  return count;
}

int64_t MemoryStream::ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) {
  if (origin > 2) return StreamFailure(err::kBadOrigin);
  int64_t at = Target(origin, offset, position_, Size());
  if (at < 0) return StreamFailure(err::kShortRead, 0);
  int64_t available = Size() - at;
  if (available < count) return StreamFailure(err::kShortRead, static_cast<uint32_t>(available));
  if (count) std::memcpy(buffer, bytes_.data() + at, count);
  return count;
}

int64_t MemoryStream::Write(const void* buffer, uint32_t count) {
  if (!writable_) return StreamFailure(err::kReadOnly);
  // Added in 64 bits, so a large count cannot wrap round and slip under the limit.
  uint64_t end = uint64_t(position_) + count;
  if (end > limit_) return StreamFailure(err::kStreamTooLarge);
  if (end > bytes_.size() && !bytes_.Resize(end)) return StreamFailure(err::kOutOfMemory);
  if (count) std::memcpy(bytes_.data() + position_, buffer, count);
  position_ = static_cast<int64_t>(end);
  return count;
}

}  // namespace host
