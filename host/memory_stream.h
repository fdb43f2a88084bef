// A growable stream over host memory, for tests and in-memory work.
#pragma once

#include <cstdint>
#include <vector>

#include "host/stream.h"

namespace host {

class MemoryStream final : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> bytes, bool writable = true)
      : bytes_(std::move(bytes)), writable_(writable) {}

  int64_t Position() override { return position_; }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  int64_t Seek(uint32_t origin, int64_t offset) override;
  int64_t Read(void* buffer, uint32_t count) override;
  int64_t Write(const void* buffer, uint32_t count) override;
  int64_t ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) override;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  void SetWritable(bool writable) { writable_ = writable; }
  // Largest size Write may grow the stream to (default 4 GiB).
  void SetLimit(uint64_t limit) { limit_ = limit; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t position_ = 0;
  bool writable_ = true;
  uint64_t limit_ = uint64_t(1) << 32;
};

}  // namespace host
