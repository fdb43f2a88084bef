// Progress objects handed to the module's long operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/runtime.h"

namespace host {

// Shows "label: 42%" on standard error, only when standard error is a
// terminal; at most a few updates a second. Never cancels.
class TerminalProgress final : public DCallback {
 public:
  explicit TerminalProgress(std::string label);
  ~TerminalProgress();
  void Start(uint32_t total, uint32_t step) override;
  uint32_t Tick(uint32_t units) override;
  void Finish() override;
  bool enabled() const { return enabled_; }

 private:
  void Show(bool force);
  std::string label_;
  bool enabled_;
  bool shown_ = false;
  int lastPercent_ = -1;
  std::chrono::steady_clock::time_point lastShow_{};
};

// Cancels: the n-th Tick (1 = the first) and every later one return 0.
class CancelAfterTicks final : public DCallback {
 public:
  explicit CancelAfterTicks(uint64_t n) : n_(n) {}
  ~CancelAfterTicks() = default;
  void Start(uint32_t total, uint32_t step) override;
  uint32_t Tick(uint32_t units) override;
  void Finish() override { ++finishes_; }
  uint64_t ticks() const { return ticks_; }
  uint64_t starts() const { return starts_; }
  uint64_t finishes() const { return finishes_; }

 private:
  uint64_t n_;
  uint64_t ticks_ = 0;
  uint64_t starts_ = 0;
  uint64_t finishes_ = 0;
};

}  // namespace host
