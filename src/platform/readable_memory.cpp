#include "platform/readable_memory.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {
// The own process id, kept up to date across fork, so that each test costs
// one system call.
std::atomic<pid_t> ownPid{0};
void RefreshPid() { ownPid.store(getpid()); }
pid_t OwnPid() {
  pid_t p = ownPid.load();
  if (p == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, RefreshPid);
    (void)registered;
    RefreshPid();
    p = ownPid.load();
  }
  return p;
}
}  // namespace

// Reading our own memory through the kernel answers EFAULT for unreadable
// pages instead of faulting. Where a sandbox forbids process_vm_readv, a write
// of the bytes into a pipe gives the same answer.
bool IsReadableMemory(const void* address, size_t size) {
  if (!address) return false;
  if (size == 0) return true;
  uint8_t sink[256];
  const auto* p = static_cast<const uint8_t*>(address);
  size_t done = 0;
  bool useVm = true;
  while (done < size) {
    size_t n = size - done < sizeof(sink) ? size - done : sizeof(sink);
    if (useVm) {
      iovec local{sink, n};
      iovec remote{const_cast<uint8_t*>(p + done), n};
      ssize_t got = process_vm_readv(OwnPid(), &local, 1, &remote, 1, 0);
      if (got == static_cast<ssize_t>(n)) {
        done += n;
        continue;
      }
      if (got < 0 && errno == EFAULT) return false;
      if (got >= 0) return false;  // a partial read stopped at an unreadable page
      useVm = false;               // not permitted here: fall back to a pipe
    }
    int fds[2];
    if (pipe(fds) != 0) return false;
    ssize_t wrote = write(fds[1], p + done, n);
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    if (wrote != static_cast<ssize_t>(n)) {
      (void)err;
      return false;
    }
    done += n;
  }
  return true;
}
