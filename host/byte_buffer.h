// A growable byte buffer for streams over memory. It grows by doubling through
// realloc, so large blocks move by remapping instead of copying, and leaves
// the bytes past the old size as they are: a stream writes them at once.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace host {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty() && Resize(bytes.size())) std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~ByteBuffer() { std::free(data_); }
  ByteBuffer(ByteBuffer&& other) noexcept { Swap(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    ByteBuffer gone(std::move(other));
    Swap(gone);
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(data_, data_ + size_); }

  // Sets the size; bytes past the old size are not initialised. False (and
  // nothing changed) when memory runs out.
  bool Resize(uint64_t size) {
    if (size > capacity_) {
      uint64_t capacity = capacity_ ? capacity_ : 4096;
      while (capacity < size) capacity = capacity > (UINT64_MAX >> 1) ? size : capacity * 2;
      void* grown = std::realloc(data_, static_cast<size_t>(capacity));
      if (!grown) return false;
      data_ = static_cast<uint8_t*>(grown);
      capacity_ = capacity;
    }
    size_ = size;
    return true;
  }

 private:
  void Swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
};

}  // namespace host
