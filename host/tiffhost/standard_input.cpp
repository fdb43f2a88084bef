// "-" as an input file: standard input, read into memory first because the
// module and the image readers seek.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/document.h"
#include "host/host_errors.h"
#include "host/tiffhost/commands.h"

namespace tiffhost {

ResultCode ReadStandardInput(host::ByteBuffer& bytes, std::string* why) {
  static std::atomic<bool> taken{false};  // a pipe can be read once
  if (taken.exchange(true)) {
    if (why) *why = "standard input was already read";
    return host::err::kReadError;
  }
  uint64_t size = 0;
  for (;;) {
    // Room for the next read, growing by doubling; one byte past the limit
    // tells input that is too large from input that just fits.
    uint64_t want = size < 65536 ? 65536 : size;
    if (size + want > kStandardInputLimit + 1) want = kStandardInputLimit + 1 - size;
    if (!bytes.Resize(size + want)) {
      if (why) *why = "no memory for standard input";
      return host::err::kOutOfMemory;
    }
    ssize_t n = ::read(STDIN_FILENO, bytes.data() + size, static_cast<size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (why) *why = std::string("standard input: ") + std::strerror(errno);
      bytes.Resize(size);
      return host::err::kReadError;
    }
    size += static_cast<uint64_t>(n);
    if (size > kStandardInputLimit) {
      if (why) *why = "standard input is larger than 1 GiB";
      bytes.Resize(0);
      return host::err::kStreamTooLarge;
    }
    if (n == 0) break;
  }
  bytes.Resize(size);
  return rc::kOk;
}

ResultCode OpenInput(const host::FormatModule& module, const std::string& file,
                     std::unique_ptr<host::MemoryStream>& input, std::unique_ptr<host::Document>& doc) {
  if (file != kStandardStream) return host::Document::OpenFile(module, file, false, doc);
  host::ByteBuffer bytes;
  std::string why;
  ResultCode r = ReadStandardInput(bytes, &why);
  if (rc::IsFailure(r)) {
    std::fprintf(stderr, "tiffhost: %s\n", why.c_str());
    return r;
  }
  input = std::make_unique<host::MemoryStream>(std::move(bytes), false);
  return host::Document::OpenStream(module, *input, doc);
}

std::string InputName(const std::string& file) { return file == kStandardStream ? "standard input" : file; }

}  // namespace tiffhost
