/*
 * Turns the ticks counted by the DCallback base into percentages on standard error, or into a
 * request to stop. A TerminalProgress draws its own line, while each Slot passes its fraction to
 * its ProgressBoard, which adds the slots up and draws under one mutex. A slot expects BeginPart,
 * then BeginPiece and the ticks of each piece, then EndPart.
 */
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
  // No percentage equals -1, so a new run draws its first line even if it starts where the last
  // one stopped.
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
    // The line is already ended here, so the destructor must not add a second newline.
    shown_ = false;
  }
}

void TerminalProgress::Show(bool force) {
  if (!enabled_ || total_ == 0) return;
  uint64_t done = done_ < total_ ? done_ : total_;
  int percent = static_cast<int>(done * 100 / total_);
  if (percent == lastPercent_) return;
  auto now = std::chrono::steady_clock::now();
  // 100% passes the time limit, otherwise a fast finish could leave an older figure on the line.
  if (!force && percent != 100 && now - lastShow_ < std::chrono::milliseconds(100)) return;
  lastShow_ = now;
  lastPercent_ = percent;
  shown_ = true;
  std::fprintf(stderr, "\r%s: %3d%%", label_.c_str(), percent);
  std::fflush(stderr);
}

bool ProgressBoard::StderrIsTerminal() { return ::isatty(2) == 1; }

ProgressBoard::ProgressBoard(std::string label, std::string partName, uint64_t parts, size_t slots, bool enabled)
    : label_(std::move(label)), partName_(std::move(partName)), parts_(parts), enabled_(enabled) {
  if (slots == 0) slots = 1;
  for (size_t i = 0; i < slots; ++i) slots_.emplace_back(new Slot(*this, i));
  running_.assign(slots, 0.0);
}

ProgressBoard::~ProgressBoard() {
  if (shown_) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
}

void ProgressBoard::Message(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_) std::fputs("\r\033[K", stderr);  // clear the bar's line first
  std::fprintf(stderr, "%s\n", line.c_str());
  if (shown_) DrawLocked();
  std::fflush(stderr);
}

void ProgressBoard::Update(size_t slot, double fraction, bool partDone, bool force) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_[slot] = fraction;
  // Counted under the same lock that resets the slot's fraction, so no draw sees the part both as
  // done and as running. The count goes on even when the bar is off.
  if (partDone) ++partsDone_;
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  DrawLocked();
  std::fflush(stderr);
}

void ProgressBoard::DrawLocked() {
  if (!enabled_) return;
  double done = double(partsDone_);
  for (double f : running_) done += f;
  // With 3 of 10 parts done and two slots at 0.5 and 0.25, done is 3.75 and the line shows 37%,
  // cut rather than rounded.
  int percent = parts_ ? static_cast<int>(done * 100 / double(parts_)) : 100;
  if (percent > 100) percent = 100;
  std::fprintf(stderr, "\r%s: %llu/%llu %s, %3d%%", label_.c_str(), static_cast<unsigned long long>(partsDone_),
               static_cast<unsigned long long>(parts_), partName_.c_str(), percent);
  shown_ = true;
}

void ProgressBoard::Slot::BeginPart(uint32_t pieces) {
  // At least one piece, because Publish divides by this and BeginPiece subtracts 1 from it.
  pieces_ = pieces ? pieces : 1;
  piece_ = 0;
  pieceDone_ = 0;
  lastPermille_ = -1;
  Publish(true);
}

void ProgressBoard::Slot::BeginPiece(uint32_t index) {
  piece_ = index < pieces_ ? index : pieces_ - 1;
  pieceDone_ = 0;
  Publish(false);
}

void ProgressBoard::Slot::EndPart() {
  pieceDone_ = 0;
  piece_ = 0;
  board_.Update(index_, 0.0, true, true);
}

void ProgressBoard::Slot::Start(uint32_t total, uint32_t step) {
  DCallback::Start(total, step);
  Publish(false);
}

uint32_t ProgressBoard::Slot::Tick(uint32_t units) {
  DCallback::Tick(units);
  if (total_) {
    double f = double(done_ < total_ ? done_ : total_) / double(total_);
    if (f > pieceDone_) pieceDone_ = f;  // a second phase (follow-ups) starts again at 0
  }
  Publish(false);
  return 1;
}

void ProgressBoard::Slot::Publish(bool force) {
  if (!board_.enabled_) return;
  // In a part of 4 pieces, piece index 1 half done gives (1 + 0.5) / 4 = 0.375.
  double fraction = (double(piece_) + pieceDone_) / double(pieces_);
  int permille = static_cast<int>(fraction * 1000);
  // Ticks that do not change the thousandths return here, before the mutex that the jobs share.
  if (!force && permille == lastPermille_) return;
  lastPermille_ = permille;
  board_.Update(index_, fraction, false, force);
}

void CancelAfterTicks::Start(uint32_t total, uint32_t step) {
  DCallback::Start(total, step);
  ++starts_;
}

uint32_t CancelAfterTicks::Tick(uint32_t units) {
  DCallback::Tick(units);
  ++ticks_;
  // With n 3, ticks one and two return 1 and the third returns 0; n 0 never cancels.
  return n_ != 0 && ticks_ >= n_ ? 0 : 1;
}

}  // namespace host
