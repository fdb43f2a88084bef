// Progress objects handed to the module's long operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// One progress line for several parts of work done at once (files converted
// by parallel jobs): "label: 3/10 files, 42%" on standard error, only when it
// is a terminal. Each job reports through its own Slot, a DCallback that the
// module may tick from that job's thread. Lines printed with Message never
// break into the bar, and never interleave between jobs.
class ProgressBoard {
 public:
  class Slot final : public DCallback {
   public:
    ~Slot() = default;
    // A part begins that consists of pieces (the pages of a file).
    void BeginPart(uint32_t pieces);
    // Piece index begins; the module's Start/Tick/Finish measure it.
    void BeginPiece(uint32_t index);
    // The part is done.
    void EndPart();
    void Start(uint32_t total, uint32_t step) override;
    uint32_t Tick(uint32_t units) override;
    void Finish() override {}

   private:
    friend class ProgressBoard;
    Slot(ProgressBoard& board, size_t index) : board_(board), index_(index) {}
    void Publish(bool force);
    ProgressBoard& board_;
    size_t index_;
    uint32_t pieces_ = 1, piece_ = 0;
    double pieceDone_ = 0;  // 0..1, never goes back within a piece
    int lastPermille_ = -1;
  };

  // parts: how many parts there are in all; slots: how many run at once.
  // enabled: draw the bar (normally: standard error is a terminal).
  ProgressBoard(std::string label, std::string partName, uint64_t parts, size_t slots, bool enabled);
  ~ProgressBoard();  // ends the bar's line
  ProgressBoard(const ProgressBoard&) = delete;
  ProgressBoard& operator=(const ProgressBoard&) = delete;

  Slot& slot(size_t index) { return *slots_[index]; }
  bool enabled() const { return enabled_; }
  // Prints one line (a newline is added) on standard error.
  void Message(const std::string& line);
  // True when standard error is a terminal.
  static bool StderrIsTerminal();

 private:
  void Update(size_t slot, double fraction, bool partDone, bool force);
  void DrawLocked();
  std::string label_, partName_;
  uint64_t parts_;
  bool enabled_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<double> running_;  // fraction of the part each slot works on
  uint64_t partsDone_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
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
