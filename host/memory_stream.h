// A growable stream over host memory, for tests and in-memory work.
#pragma once

#include <cstdint>
#include <vector>

#include "host/byte_buffer.h"
#include "host/stream.h"

namespace host {

class MemoryStream final : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(const std::vector<uint8_t>& bytes, bool writable = true)
      : bytes_(bytes), writable_(writable) {}
  // Takes the bytes over without a copy.
  explicit MemoryStream(ByteBuffer&& bytes, bool writable = true) : bytes_(std::move(bytes)), writable_(writable) {}

  int64_t Position() override { return position_; }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  int64_t Seek(uint32_t origin, int64_t offset) override;
  int64_t Read(void* buffer, uint32_t count) override;
  int64_t Write(const void* buffer, uint32_t count) override;
  int64_t ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) override;

  // A copy of the stream's bytes.
  std::vector<uint8_t> bytes() const { return bytes_.ToVector(); }
  const uint8_t* data() const { return bytes_.data(); }
  // Hands the bytes over; the stream is empty afterwards.
  ByteBuffer TakeBytes() {
    position_ = 0;
    return std::move(bytes_);
  }
  void SetWritable(bool writable) { writable_ = writable; }
  // Largest size Write may grow the stream to (default 4 GiB).
  void SetLimit(uint64_t limit) { limit_ = limit; }

 private:
  ByteBuffer bytes_;
  int64_t position_ = 0;
  bool writable_ = true;
  uint64_t limit_ = uint64_t(1) << 32;
};

}  // namespace host
