/*
 * Reads and writes a regular file by explicit offset with pread and pwrite, so the kernel's file
 * position plays no part and position_ alone says where the stream stands. Open checks the file
 * and hands its descriptor to the new object, which closes it in the destructor. Read and ReadAt
 * test a request against size_ and leave the copying to CopyOut, which reads large pieces directly
 * and small ones through the blocks that Fetch loads. Write goes to the file first and then brings
 * size_, the cached blocks and position_ up to date, in that order. size_ is remembered rather
 * than asked for on each call, so growth by another process goes unnoticed.
 */
#include "host/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace host {
namespace {

// Reads count bytes at offset, riding out interrupted and partial reads.
bool ReadFully(int fd, uint8_t* out, int64_t offset, uint64_t count) {
  while (count) {
    // One call moves at most 1 GiB, so a 2.5 GiB request takes at least three rounds.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, 1u << 30));
    ssize_t got = ::pread(fd, out, chunk, offset);
    if (got < 0 && errno == EINTR) continue;
    // pread returns 0 at the end of the file; treating that as failure keeps a file that has
    // shrunk from looping forever.
    if (got <= 0) return false;
    out += got;
    offset += got;
    count -= static_cast<uint64_t>(got);
  }
  return true;
}

// Writes count bytes at offset; returns the bytes written before any failure.
uint64_t WriteFully(int fd, const uint8_t* data, int64_t offset, uint64_t count) {
  uint64_t done = 0;
  while (done < count) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(count - done, 1u << 30));
    ssize_t put = ::pwrite(fd, data + done, chunk, offset + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<uint64_t>(put);
  }
  return done;
}

}  // namespace

ResultCode FileStream::Open(const std::string& path, Mode mode, std::unique_ptr<FileStream>& out) {
  RegisterHostErrorTexts();
  out.reset();
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kReadWrite:
      flags |= O_RDWR;
      break;
    case Mode::kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err::kOpenFailed;
  struct stat st;
  // The stream relies on st_size and on reads at arbitrary offsets, which pipes and devices do not
  // offer, so anything but a regular file is turned away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err::kOpenFailed;
  }
  out.reset(new (std::nothrow) FileStream(fd, path, mode != Mode::kRead, st.st_size));
  // When the allocation fails no object exists whose destructor would close the descriptor, so it
  // is closed here.
  if (!out) {
    ::close(fd);
    return err::kOutOfMemory;
  }
  return rc::kOk;
}

FileStream::FileStream(int fd, std::string path, bool writable, int64_t size)
    : fd_(fd), path_(std::move(path)), writable_(writable), size_(size) {}

FileStream::~FileStream() { ::close(fd_); }

int64_t FileStream::Seek(uint32_t origin, int64_t offset) {
  if (origin > 2) return StreamFailure(err::kBadOrigin);
  int64_t target = Target(origin, offset, position_, size_);
  if (target < 0) return StreamFailure(err::kSeekOutOfRange);
  position_ = target;
  return position_;
}

int64_t FileStream::Read(void* buffer, uint32_t count) {
  int64_t available = size_ - position_;
  // A read is all or nothing: asking for 100 bytes with 40 left copies none, leaves position_
  // alone and passes 40 along with the error.
  if (available < count) return StreamFailure(err::kShortRead, static_cast<uint32_t>(available));
  if (!CopyOut(static_cast<uint8_t*>(buffer), position_, count)) return StreamFailure(err::kReadError);
  position_ += count;
  return count;
}

// Works like a Seek followed by a Read, except that position_ is used to find the target and is
// never changed.
int64_t FileStream::ReadAt(void* buffer, uint32_t count, uint32_t origin, int64_t offset) {
  if (origin > 2) return StreamFailure(err::kBadOrigin);
  int64_t at = Target(origin, offset, position_, size_);
  if (at < 0) return StreamFailure(err::kShortRead, 0);
  int64_t available = size_ - at;
  if (available < count) return StreamFailure(err::kShortRead, static_cast<uint32_t>(available));
  if (!CopyOut(static_cast<uint8_t*>(buffer), at, count)) return StreamFailure(err::kReadError);
  return count;
}

int64_t FileStream::Write(const void* buffer, uint32_t count) {
  if (!writable_) return StreamFailure(err::kReadOnly);
  if (count == 0) return 0;
  auto* data = static_cast<const uint8_t*>(buffer);
  uint64_t written = WriteFully(fd_, data, position_, count);
  if (written != count) {
    // Part of the bytes may have reached the file: take its size anew and
    // forget the cache rather than guess what it holds.
    struct stat st;
    if (::fstat(fd_, &st) == 0) size_ = st.st_size;
    DropCache();
    return StreamFailure(err::kWriteError);
  }
  int64_t end = position_ + count;
  if (end > size_) size_ = end;
  // size_ must already include the new end, because UpdateCache derives block lengths from it:
  // appending 50 bytes to a 100-byte file makes the first block's length 150.
  UpdateCache(data, position_, count);
  position_ = end;
  return count;
}

bool FileStream::CopyOut(uint8_t* out, int64_t offset, uint64_t count) {
  if (count == 0) return true;
  // A large read would push out several cached blocks for data that is copied once, and the file
  // is already current because writes are not held back.
  if (count >= kBlockSize) {
    ++fileReads_;
    return ReadFully(fd_, out, offset, count);
  }
  // Each round serves what one block holds: 100 bytes at offset 65500 take 36 from block 0 and 64
  // from the block at 65536.
  while (count) {
    int64_t start = offset - offset % kBlockSize;
    Block* block = Fetch(start);
    if (!block) {  // no memory for a block: read directly
      ++fileReads_;
      return ReadFully(fd_, out, offset, count);
    }
    uint64_t inBlock = static_cast<uint64_t>(offset - start);
    // Without this test the subtraction below would wrap around for an offset behind the block's
    // valid bytes.
    if (inBlock >= block->length) return false;
    uint64_t take = std::min<uint64_t>(count, block->length - inBlock);
    std::memcpy(out, block->data.get() + inBlock, take);
    out += take;
    offset += static_cast<int64_t>(take);
    count -= take;
  }
  return true;
}

FileStream::Block* FileStream::Fetch(int64_t start) {
  ++clock_;
  // The start is compared again because a failed load can leave last_ pointing at a block that was
  // marked empty.
  if (last_ && last_->start == start) {
    last_->lastUse = clock_;
    return last_;
  }
  // The block with the smallest lastUse is replaced. Blocks never filled still have 0 while clock_
  // is at least 1 here, so they are taken before any block in use.
  Block* victim = &blocks_[0];
  for (Block& b : blocks_) {
    if (b.start == start) {
      b.lastUse = clock_;
      last_ = &b;
      return &b;
    }
    if (b.lastUse < victim->lastUse) victim = &b;
  }
  if (!victim->data) {
    victim->data.reset(new (std::nothrow) uint8_t[kBlockSize]);
    if (!victim->data) return nullptr;
  }
  uint32_t length = static_cast<uint32_t>(std::min<int64_t>(kBlockSize, size_ - start));
  ++fileReads_;
  // The block is marked empty before its bytes are overwritten; if the read fails halfway, the old
  // start must not vouch for mixed contents.
  victim->start = -1;
  if (!ReadFully(fd_, victim->data.get(), start, length)) return nullptr;
  victim->start = start;
  victim->length = length;
  victim->lastUse = clock_;
  last_ = victim;
  return victim;
}

// Copies the overlap of the written range with each cached block: 100 bytes written at 65500 put
// data[0..35] at the end of block 0 and data[36..99] at the start of the next.
void FileStream::UpdateCache(const uint8_t* data, int64_t offset, uint64_t count) {
  int64_t end = offset + static_cast<int64_t>(count);
  for (Block& b : blocks_) {
    if (b.start < 0) continue;
    int64_t blockEnd = b.start + kBlockSize;
    int64_t from = std::max(offset, b.start);
    int64_t to = std::min(end, blockEnd);
    if (from < to) std::memcpy(b.data.get() + (from - b.start), data + (from - offset), static_cast<size_t>(to - from));
    // Keep every block as long as the file lets it be: a tail block grows
    // with writes at the end, which are contiguous with what it holds.
    b.length = static_cast<uint32_t>(std::min<int64_t>(kBlockSize, size_ - b.start));
  }
}

// The blocks keep their memory for the next Fetch; just their claim to hold file data is
// withdrawn.
void FileStream::DropCache() {
  for (Block& b : blocks_) b.start = -1;
  last_ = nullptr;
}

}  // namespace host
