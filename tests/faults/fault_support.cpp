/*
 * Runs a sequence once cleanly to count its stream calls and allocations, then again from the same
 * input for each chosen call with a fault placed there. A harness wraps the stream and switches
 * allocation faults on and off around the part under test. Each trial must either match the clean
 * run or report a failure, and the bytes it left then go to the caller's check. The rest gives
 * that check its evidence: pages as the module and libtiff read them, outside programs and
 * temporary files. The libtiff reader collects messages through one global pointer, so its calls
 * must not overlap.
 */
#include "fault_support.h"

#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "host/document.h"
#include "host/image_buffer.h"
#include "platform/runtime.h"

namespace faults {

namespace op = host::faultop;

std::string Trial::Name() const {
  // Indexed by the bit number of the kind, so the names must keep the order of the bits: kind 1 <<
  // 3 with nth 5 and sticky reads "seek 5 and later". Kind 0 has no bit set and must not reach the
  // table.
  static const char* const kNames[] = {"read", "read-at", "write", "seek", "position", "size"};
  std::string kindName = kind == kAllocation ? "allocation" : kind ? kNames[std::countr_zero(kind)] : "clean run";
  return kindName + " " + std::to_string(nth) + (sticky ? " and later" : " only") + (torn ? ", torn" : "");
}

// A stream rule holds from construction, not from Arm, so its call numbers include whatever the
// sequence does before arming. Allocation faults wait for Arm.
Harness::Harness(host::Stream& inner, const Trial& trial) : stream_(inner), trial_(trial) {
  if (trial.kind && trial.kind != kAllocation) {
    host::FaultRule rule{trial.kind, trial.nth, trial.sticky};
    rule.writeThrough = trial.torn ? 2 : 0;
    stream_.AddRule(rule);
  }
}

void Harness::Arm() {
  if (armed_) return;
  armed_ = true;
  startRequests_ = MKRequestCount();
  if (trial_.kind == kAllocation) {
    if (trial_.sticky)
      MKFailAfter(trial_.nth);
    else
      MKFailNth(trial_.nth);
  }
}

// Does nothing when not armed, so RunTrials can call it after a sequence that already did without
// counting twice. The count adds up over several armed stretches.
void Harness::Disarm() {
  if (!armed_) return;
  armed_ = false;
  MKFailAfter(0);
  allocations_ += MKRequestCount() - startRequests_;
}

// For allocations this is valid only after Disarm, which updates the count; it then answers
// whether the n-th request was reached, as 0 or 1.
uint64_t Harness::Injected() const {
  if (trial_.kind == kAllocation) return allocations_ >= trial_.nth ? 1 : 0;
  return stream_.FaultsInjected();
}

// Gives call numbers from 1, all of them up to 24 and otherwise 24 picks: the first 8, 12 spread
// between, and the last 4. This bounds the trials for long sequences yet keeps the start and end
// dense.
std::vector<uint64_t> Picks(uint64_t n) {
  std::vector<uint64_t> picks;
  if (n <= 24) {
    for (uint64_t i = 1; i <= n; ++i) picks.push_back(i);
    return picks;
  }
  for (uint64_t i = 1; i <= 8; ++i) picks.push_back(i);
  constexpr uint64_t kSpread = 12;
  // For n = 100 this gives 14 up to 89, before the final 97 to 100. At n = 25, the smallest case
  // here, the step is exactly 1 (9 to 20), so no number is picked twice.
  for (uint64_t i = 1; i <= kSpread; ++i) picks.push_back(8 + i * (n - 12) / (kSpread + 1));
  for (uint64_t i = n - 3; i <= n; ++i) picks.push_back(i);
  return picks;
}

Summary RunTrials(const std::vector<uint8_t>& input, const Sequence& sequence, const FailureCheck& onFailure) {
  Summary summary;
  Outcome clean;
  {
    host::MemoryStream inner(input);
    Harness h(inner, Trial{});
    clean = sequence(h, inner);
    h.Disarm();
    // Counts over the whole clean run, the same span the stream rules number, so every picked call
    // exists in a trial.
    for (uint32_t k = 0; k < op::kKinds; ++k) summary.counts.calls[k] = h.stream().Calls(1u << k);
    summary.counts.allocations = h.Allocations();
  }
  std::vector<Trial> trials;
  for (uint32_t k = 0; k < op::kKinds; ++k)
    for (uint64_t n : Picks(summary.counts.calls[k]))
      for (bool sticky : {false, true}) trials.push_back(Trial{1u << k, n, sticky, false});
  // Torn writes get a trial of their own for each pick, in addition to the two plain write trials.
  for (uint64_t n : Picks(summary.counts.calls[2])) trials.push_back(Trial{host::faultop::kWrite, n, false, true});
  for (uint64_t n : Picks(summary.counts.allocations))
    for (bool sticky : {false, true}) trials.push_back(Trial{kAllocation, n, sticky});

  for (const Trial& t : trials) {
    SCOPED_TRACE(t.Name());
    MKStats before{}, after{};
    MKGetStats(&before);
    Outcome o;
    std::vector<uint8_t> bytes;
    uint64_t injected = 0;
    {
      host::MemoryStream inner(input);
      Harness h(inner, t);
      o = sequence(h, inner);
      h.Disarm();
      injected = h.Injected();
      // Copied out before the inner stream goes, because the failure check runs after this scope.
      // The scope also ends before the second reading of the block counts, so the harness and
      // streams are gone by then.
      bytes = inner.bytes();
    }
    MKGetStats(&after);
    ++summary.trials;
    EXPECT_EQ(after.liveBlocks, before.liveBlocks) << "blocks left allocated";
    EXPECT_EQ(after.liveBytes, before.liveBytes) << "bytes left allocated";
    // The calls before the n-th are those of the clean run: it is reached.
    EXPECT_GT(injected, 0u) << "the fault was never injected";
    if (o == clean) {
      ++summary.absorbed;
      continue;
    }
    // Equal codes with a different outcome mean a fault was swallowed while the result changed.
    // That is a test failure, counted as neither absorbed nor reported.
    if (o.codes == clean.codes) {
      std::string differences;
      for (size_t i = 0; i < o.products.size() || i < clean.products.size(); ++i) {
        const std::vector<uint8_t> none;
        const auto& a = i < o.products.size() ? o.products[i] : none;
        const auto& b = i < clean.products.size() ? clean.products[i] : none;
        if (a == b) continue;
        size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
        differences += " product " + std::to_string(i) + " (" + std::to_string(a.size()) + " bytes, clean " +
                       std::to_string(b.size()) + ") differs from byte " + std::to_string(at) + ";";
      }
      if (o.details != clean.details) {
        differences += " what the steps described differs:";
        for (size_t i = 0; i < o.details.size() || i < clean.details.size(); ++i) {
          // A missing detail is compared as all ones, so lists of unequal length show up as well.
          const uint64_t a = i < o.details.size() ? o.details[i] : ~0ull;
          const uint64_t b = i < clean.details.size() ? clean.details[i] : ~0ull;
          if (a != b)
            differences += " [" + std::to_string(i) + "] " + std::to_string(a) + " (clean " + std::to_string(b) + ")";
        }
        differences += ";";
      }
      ADD_FAILURE() << "the fault changed what the sequence produced, but every step answered as in the clean "
                       "run:"
                    << differences;
      continue;
    }
    ++summary.reported;
    onFailure(t, clean, o, bytes);
  }
  return summary;
}

// One entry per page: its pixel rows followed by its properties, so pages with equal pixels but
// different descriptions stay distinct. A page that fails to load still takes its place in the
// list, without pixels; a file that does not open gives an empty list.
std::vector<std::vector<uint8_t>> ModulePages(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> pages;
  host::MemoryStream stream(bytes);
  std::unique_ptr<host::Document> doc;
  if (host::Document::OpenStream(*Module(), stream, doc) != 0) return pages;
  uint32_t count = 0;
  if (rc::IsFailure(doc->PageCount(&count))) return pages;
  for (uint32_t i = 0; i < count; ++i) {
    host::ImageBuffer image;
    host::LoadOptions options;
    options.applyFollowUps = false;
    const ResultCode r = doc->LoadPage(int32_t(i), image, nullptr, options);
    std::vector<uint8_t> pixels;
    if (!rc::IsFailure(r) && image.hasPixels())
      for (uint32_t y = 0; y < image.height(); ++y)
        pixels.insert(pixels.end(), image.Row(y), image.Row(y) + image.rowBytes());
    if (const PropertyList* props = image.image().properties)
      for (uint64_t k = 0; k < props->count; ++k) {
        const Property& p = props->elements[k];
        // Key and integer value go in as their low four bytes, lowest first; other types except
        // text add only their key.
        for (int b = 0; b < 4; ++b) pixels.push_back(uint8_t(p.key >> (8 * b)));
        if (p.type == proptype::kInteger)
          for (int b = 0; b < 4; ++b) pixels.push_back(uint8_t(p.value >> (8 * b)));
        if (p.type == proptype::kText && p.value) {
          const DStringW& text = *reinterpret_cast<const DStringW*>(uintptr_t(p.value));
          for (uint32_t c = 0; c < text.GetLength(); ++c) pixels.push_back(uint8_t(text.GetBuffer()[c]));
        }
      }
    pages.push_back(std::move(pixels));
  }
  return pages;
}

// Loads once and remembers a failure too: the first call reports it, later ones just return null.
// The module stays owned here, so callers must not delete it.
const host::FormatModule* Module() {
  static std::unique_ptr<host::FormatModule> module;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::string why;
    if (host::FormatModule::Load({}, module, &why) != 0) {
      ADD_FAILURE() << "module not loaded: " << why;
      module.reset();
    }
  }
  return module.get();
}

Ran RunProgram(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& a : argv) {
    command += '\'';
    // Inside single quotes the shell takes everything literally except a quote, which is closed,
    // escaped and reopened: it's becomes 'it'\''s'.
    for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' ";
  }
  command += "2>&1";
  Ran ran;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return ran;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) ran.output.append(buffer, n);
  const int status = pclose(p);
  // A death by signal becomes 128 plus its number, as shells report it, so signal 11 gives 139 and
  // cannot pass for success.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return ran;
}

TempDir::TempDir() {
  // The process id keeps parallel test processes apart, the serial keeps directories within one
  // process apart.
  static std::atomic<int> serial{0};
  path_ = fs::temp_directory_path() /
          ("tiffmod-faults-" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1)));
  fs::create_directories(path_);
}
TempDir::~TempDir() {
  // The error code overload is used because a destructor must not throw; a directory that cannot
  // be removed is left behind.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream closes on return, so a program started next sees all
// bytes.
void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

namespace {
// These libtiff handlers receive no user pointer, so the target string is passed through this
// global. It is set only while ReadWithLibtiff runs.
std::string* libtiffMessages = nullptr;
void Collect(const char* kind, const char* module, const char* format, va_list args) {
  if (!libtiffMessages) return;
  // Longer messages are cut to 1023 characters.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  *libtiffMessages += std::string(kind) + (module ? module : "") + ": " + text + "\n";
}
void CollectError(const char* module, const char* format, va_list args) { Collect("error: ", module, format, args); }
void CollectWarning(const char* module, const char* format, va_list args) {
  Collect("warning: ", module, format, args);
}
}  // namespace

LibtiffPages ReadWithLibtiff(const std::vector<uint8_t>& bytes, size_t maxDecoded, bool mapped) {
  LibtiffPages result;
  TempDir dir;
  const fs::path p = dir.Path("read.tif");
  WriteFile(p, bytes);
  libtiffMessages = &result.messages;
  const TIFFErrorHandler oldError = TIFFSetErrorHandler(CollectError);
  const TIFFErrorHandler oldWarning = TIFFSetWarningHandler(CollectWarning);
  // The "m" in the mode turns off libtiff's memory mapping, so both ways of reading can be tried.
  if (TIFF* t = TIFFOpen(p.c_str(), mapped ? "r" : "rm")) {
    result.opened = true;
    do {
      std::vector<uint8_t> page;
      const bool tiled = TIFFIsTiled(t);
      const tmsize_t chunkSize = tiled ? TIFFTileSize(t) : TIFFStripSize(t);
      const uint32_t chunks = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
      // Pages past maxDecoded get an empty buffer, which skips decoding but still adds an entry,
      // so the page count stays complete.
      std::vector<uint8_t> buffer(size_t(chunkSize > 0 && result.pages.size() < maxDecoded ? chunkSize : 0));
      for (uint32_t c = 0; c < chunks && !buffer.empty(); ++c) {
        const tmsize_t n = tiled ? TIFFReadEncodedTile(t, c, buffer.data(), chunkSize)
                                 : TIFFReadEncodedStrip(t, c, buffer.data(), chunkSize);
        // Keeps what was decoded before the bad chunk and goes on with the next page. The "error:
        // " prefix matches the handler's, so one search finds both.
        if (n < 0) {
          result.messages += "error: chunk " + std::to_string(c) + " not read\n";
          break;
        }
        page.insert(page.end(), buffer.begin(), buffer.begin() + n);
      }
      result.pages.push_back(std::move(page));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
  }
  // The handlers are global to libtiff and the pointer refers to the local result, so both are put
  // back before returning.
  TIFFSetErrorHandler(oldError);
  TIFFSetWarningHandler(oldWarning);
  libtiffMessages = nullptr;
  return result;
}

}  // namespace faults
