// Fault runs through the host library: one operation sequence (open, count,
// load; or save; or an edit) is run once cleanly to count the calls of each
// stream operation and the allocations it makes, then again with the n-th
// call of one kind failing, once or from then on. Every run must give a
// result code, release every block it took, and either report the fault
// (a result that differs from the clean run's) or end exactly as the clean
// run ended.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/fault_stream.h"
#include "host/format_module.h"
#include "host/memory_stream.h"

namespace faults {

namespace fs = std::filesystem;

// A fault kind: one faultop bit, or kAllocation for the runtime's allocator.
constexpr uint32_t kAllocation = 1u << 16;

struct Trial {
  uint32_t kind = 0;  // 0: a clean run
  uint64_t nth = 0;   // 1 = the first call of the kind in the sequence
  bool sticky = false;
  bool torn = false;  // a failing write passes its first two bytes on (half a link)
  std::string Name() const;
};

// What a sequence did: the result codes of its steps (all a host learns of
// a fault), what the steps described (page counts, sizes) and what they
// produced (pixels, bytes).
struct Outcome {
  std::vector<uint64_t> codes;
  std::vector<uint64_t> details;
  std::vector<std::vector<uint8_t>> products;
  bool operator==(const Outcome&) const = default;
};

// Calls of each stream kind and allocations of a clean run.
struct Counts {
  uint64_t calls[host::faultop::kKinds] = {};
  uint64_t allocations = 0;
};

// The stream a sequence works on, with the trial's rule armed; Arm() and
// Disarm() bracket the module calls for allocation faults.
class Harness {
 public:
  Harness(host::Stream& inner, const Trial& trial);
  host::FaultStream& stream() { return stream_; }
  void Arm();
  void Disarm();
  uint64_t Allocations() const { return allocations_; }
  uint64_t Injected() const;

 private:
  host::FaultStream stream_;
  Trial trial_;
  bool armed_ = false;
  uint64_t startRequests_ = 0;
  uint64_t allocations_ = 0;
};

// A sequence over a fresh copy of its input; `h.Arm()` is called by the
// sequence before its first module call and `h.Disarm()` after its last.
using Sequence = std::function<Outcome(Harness& h, host::MemoryStream& inner)>;

// Called for a trial whose result codes differ from the clean run's: what the
// stream or file must still satisfy (old pages kept, each step's answer
// true to what it delivered). `bytes` is the stream after the run.
using FailureCheck =
    std::function<void(const Trial& t, const Outcome& clean, const Outcome& o, const std::vector<uint8_t>& bytes)>;

struct Summary {
  uint64_t trials = 0, reported = 0, absorbed = 0;
  Counts counts;
};

// Runs the clean sequence, then every trial picked from its counts.
Summary RunTrials(const std::vector<uint8_t>& input, const Sequence& sequence, const FailureCheck& onFailure);

// 1..n when n is small, else the first ones, the last ones and an even spread.
std::vector<uint64_t> Picks(uint64_t n);

// The built module, loaded once; null (with a test failure) when it cannot be.
const host::FormatModule* Module();

// The pages of a file as the module loads them (no fault): each page's
// pixels, then its properties (keys, values, texts).
std::vector<std::vector<uint8_t>> ModulePages(const std::vector<uint8_t>& bytes);

// Programs run by the tests.
struct Ran {
  int status = -1;
  std::string output;  // standard output and error
};
Ran RunProgram(const std::vector<std::string>& argv);

// A folder that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  fs::path Path(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};
std::vector<uint8_t> ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes);

// libtiff's reading of a file, main chain: each page's decoded strips
// (TIFFReadEncodedStrip; of the first maxDecoded pages, the others' are
// left empty), and its messages, each line "error: ..." or "warning: ...".
struct LibtiffPages {
  bool opened = false;
  std::vector<std::vector<uint8_t>> pages;
  std::string messages;
};
// mapped: libtiff's default, the file mapped into memory; else read into
// buffers of its own.
LibtiffPages ReadWithLibtiff(const std::vector<uint8_t>& bytes, size_t maxDecoded = SIZE_MAX, bool mapped = true);

}  // namespace faults
