// A stream over a file. Reads go through a small cache of aligned blocks, so
// the many small reads of IFD parsing at nearby positions cost a memcpy, not a
// system call; reads of a block or more go straight to the file. Writes go to
// the file at once and are copied into cached blocks they overlap, so the
// cache always shows what the file holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/stream.h"

namespace host {

class FileStream final : public Stream {
 public:
  enum class Mode {
    kRead,       // existing file, read only
    kReadWrite,  // existing file, read and write
    kCreate,     // new or truncated file, read and write
  };

  // On failure out stays empty and the result is err::kOpenFailed.
  static ResultCode Open(const std::string& path, Mode mode, std::unique_ptr<FileStream>& out);
  ~FileStream() override;

  int64_t Position() override { return position_; }
  int64_t Size() override { return size_; }
  int64_t Seek(uint32_t origin, int64_t offset) override;
  int64_t Read(void* buffer, uint32_t count) override;
  int64_t Write(const void* buffer, uint32_t count) override;
  int64_t ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) override;

  bool writable() const { return writable_; }
  const std::string& path() const { return path_; }
  // System calls made to read, for tests of the cache.
  uint64_t fileReads() const { return fileReads_; }

  static constexpr uint32_t kBlockSize = 64 * 1024;
  static constexpr int kBlockCount = 8;

 private:
  FileStream(int fd, std::string path, bool writable, int64_t size);
  // Copies [offset, offset + count) of the file, which lies inside it.
  bool CopyOut(uint8_t* out, int64_t offset, uint64_t count);
  struct Block;
  Block* Fetch(int64_t start);
  void UpdateCache(const uint8_t* data, int64_t offset, uint64_t count);
  void DropCache();

  struct Block {
    int64_t start = -1;   // block-aligned file offset; -1 when empty
    uint32_t length = 0;  // valid bytes: min(kBlockSize, size - start)
    uint64_t lastUse = 0;
    std::unique_ptr<uint8_t[]> data;
  };

  int fd_;
  std::string path_;
  bool writable_;
  int64_t size_;
  int64_t position_ = 0;
  Block blocks_[kBlockCount];
  Block* last_ = nullptr;
  uint64_t clock_ = 0;
  uint64_t fileReads_ = 0;
};

}  // namespace host
