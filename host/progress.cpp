#include "host/progress.h"

#include <unistd.h>

#include <cstdio>

namespace host {

TerminalProgress::TerminalProgress(std::string label) : label_(std::move(label)), enabled_(::isatty(2) == 1) {}

TerminalProgress::~TerminalProgress() {
  if (shown_) std::fputc('\n', stderr);
}

void TerminalProgress::Start(uint32_t total, uint32_t step) {
  DCallback::Start(total, step);
  lastPercent_ = -1;
  Show(true);
}

uint32_t TerminalProgress::Tick(uint32_t units) {
  DCallback::Tick(units);
  Show(false);
  return 1;
}

void TerminalProgress::Finish() {
  DCallback::Finish();
  if (!enabled_) return;
  if (shown_) {
    std::fprintf(stderr, "\r%s: done\n", label_.c_str());
    shown_ = false;
  }
}

void TerminalProgress::Show(bool force) {
  if (!enabled_ || total_ == 0) return;
  uint64_t done = done_ < total_ ? done_ : total_;
  int percent = static_cast<int>(done * 100 / total_);
  if (percent == lastPercent_) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && percent != 100 && now - lastShow_ < std::chrono::milliseconds(100)) return;
  lastShow_ = now;
  lastPercent_ = percent;
  shown_ = true;
  std::fprintf(stderr, "\r%s: %3d%%", label_.c_str(), percent);
  std::fflush(stderr);
}

void CancelAfterTicks::Start(uint32_t total, uint32_t step) {
  DCallback::Start(total, step);
  ++starts_;
}

uint32_t CancelAfterTicks::Tick(uint32_t units) {
  DCallback::Tick(units);
  ++ticks_;
  return n_ != 0 && ticks_ >= n_ ? 0 : 1;
}

}  // namespace host
