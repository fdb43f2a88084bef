// Base progress object: counts units and never cancels.
#include "platform/runtime.h"

DCallback::DCallback() : total_(0), step_(1), done_(0) {}

void DCallback::Start(uint32_t total, uint32_t step) {
  total_ = total;
  step_ = step ? step : 1;
  done_ = 0;
}

uint32_t DCallback::Tick(uint32_t units) {
  done_ += units;
  return 1;
}

void DCallback::Finish() {}
