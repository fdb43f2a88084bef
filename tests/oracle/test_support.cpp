/*
 * Starts the tools as child processes, turns their exit status and captured output into a
 * RunResult, and parses what they print. HostInfoJson, WalkJson and Probe all go through Run.
 * Compare takes the JSON of the first two, works out from libtiff's values what the host should
 * have reported, and returns the differences as text. The only state kept between calls is the
 * counter in UniqueTemp, which is atomic so that jobs of ParallelFor can call Run at the same
 * time.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace oracle {

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only makes up a name; nothing is created. The counter separates threads of one process, the pid
// and the random number separate processes that share the temporary folder.
fs::path UniqueTemp(const char* stem) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return fs::temp_directory_path() /
         (std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(rd()) + "-" +
          std::to_string(counter++));
}

}  // namespace

bool RunResult::Crashed() const {
  // `timeout` itself ends with 124 on expiry, 125 when it fails, and 126 or 127 when the program
  // cannot be run, so a missing tool counts as a crash too. A negative code means that `timeout`
  // was not started.
  if (signalled || timedOut || exitCode >= 124 || exitCode < 0) return true;
  return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

std::string RunResult::Summary() const {
  std::ostringstream s;
  s << "exit " << exitCode << (timedOut ? " (timed out)" : "") << (signalled ? " (signal)" : "");
  std::string e = err.substr(0, 1500);
  if (!e.empty()) s << "; stderr: " << e;
  return s.str();
}

RunResult Run(const std::vector<std::string>& argv, int timeoutSeconds) {
  RunResult r;
  fs::path outPath = UniqueTemp("run-out"), errPath = UniqueTemp("run-err");
  // A program that outlives the first signal is killed 5 seconds later. That ends as 128 + 9 =
  // 137, so it shows up as signalled, not as timedOut.
  std::vector<std::string> full = {"timeout", "-k", "5", std::to_string(timeoutSeconds)};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  // The pointers lead into the strings of `full`, which must stay unchanged until the spawn.
  for (std::string& a : full) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files, not pipes, so a child that prints a lot cannot block while the parent
  // waits for it.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.exitCode = -1;
    r.err = "cannot start timeout";
    return r;
  }
  int status = 0;
  // A signal can interrupt the wait with -1 while the child is still running, so the call is
  // repeated.
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) {
    r.signalled = true;
    r.exitCode = 128 + WTERMSIG(status);
  } else {
    // The tool is a grandchild, so its fatal signal normally arrives as an exit status of
    // `timeout`: 139 is 128 + 11, a segmentation fault.
    r.exitCode = WEXITSTATUS(status);
    r.timedOut = r.exitCode == 124;
    r.signalled = r.exitCode > 128;
  }
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  std::error_code ec;
  fs::remove(outPath, ec);
  fs::remove(errPath, ec);
  return r;
}

TempDir::TempDir() : path_(UniqueTemp("tiff-oracle")) { fs::create_directories(path_); }
TempDir::~TempDir() {
  // With an error code the removal does not throw, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::string s = Slurp(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

const char* TiffHost() { return TIFFHOST_PATH; }
const char* TiffGen() { return TIFFGEN_PATH; }
const char* TiffWalk() { return TIFFWALK_PATH; }

HostInfo HostInfoJson(const fs::path& file, int timeoutSeconds) {
  HostInfo h;
  h.run = Run({TiffHost(), "info", "--json", file.string()}, timeoutSeconds);
  // With exceptions off, bad text yields a discarded value, turned into null below. The exit code
  // is not looked at, so JSON printed by a failing run is kept.
  h.parsed = json::parse(h.run.out, nullptr, false);
  if (h.parsed.is_discarded()) h.parsed = nullptr;
  return h;
}

json WalkJson(const fs::path& file, int timeoutSeconds) {
  RunResult r = Run({TiffWalk(), file.string()}, timeoutSeconds);
  if (r.exitCode != 0) return nullptr;
  json j = json::parse(r.out, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

std::pair<int, int> Probe(const fs::path& file) {
  RunResult r = Run({TiffHost(), "probe", file.string()});
  // The last occurrence counts, and 5 and 4 skip the keys: "tiff=1 dng=0" gives {1, 0}.
  auto t = r.out.rfind("tiff=");
  auto d = r.out.rfind("dng=");
  if (r.exitCode != 0 || t == std::string::npos || d == std::string::npos) return {-1, -1};
  return {std::atoi(r.out.c_str() + t + 5), std::atoi(r.out.c_str() + d + 4)};
}

// A BigTIFF file is turned down even when libtiff reads it without errors.
bool LibtiffClean(const json& walk) {
  return walk.is_object() && walk.value("opened", false) && walk.value("complete", false) &&
         walk["errors"].empty() && !walk.value("bigtiff", false);
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

void ParallelFor(size_t count, const std::function<void(size_t)>& job, unsigned threads) {
  // hardware_concurrency may return 0 when unknown; the bounds then still give 2 threads.
  if (threads == 0) threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // Each index is handed out once, in no fixed order of completion. A job must not throw,
      // since an exception leaving a thread ends the process.
      for (size_t i; (i = next++) < count;) job(i);
    });
  for (std::thread& t : pool) t.join();
}

::testing::AssertionResult EndsCleanly(const RunResult& r) {
  if (r.Crashed()) return ::testing::AssertionFailure() << "crashed or hung: " << r.Summary();
  if (r.exitCode != 0 && r.err.empty() && r.out.empty())
    return ::testing::AssertionFailure() << "failed without saying why: " << r.Summary();
  return ::testing::AssertionSuccess();
}

namespace {

// Absent and null both give `def`; a value that is not a number throws.
int64_t IntOr(const json& j, const char* key, int64_t def) {
  if (!j.contains(key) || j[key].is_null()) return def;
  return j[key].get<int64_t>();
}

// Resolution in dots per inch as the host reports it: centimetres times 2.54
// in single precision, plus 0.5 truncated; nothing when absent or not positive.
json ExpectedDpi(const json& res, const json& unit) {
  if (res.is_null()) return nullptr;
  float r = res.get<float>();
  if (!unit.is_null() && unit.get<int>() == 3) r *= 2.54f;
  // Written as a negation so that NaN is caught as well. For 118 per centimetre, 118 * 2.54 =
  // 299.72, and adding 0.5 and truncating gives 300.
  if (!(r > 0)) return nullptr;
  return static_cast<uint32_t>(r + 0.5f);
}

// Pixel kind that loading produces, from libtiff's view of the samples.
int ExpectedPixelKind(const json& d) {
  int photometric = static_cast<int>(IntOr(d, "photometric", 0));
  int spp = static_cast<int>(IntOr(d, "samplesPerPixel", 1));
  int bps = d["bitsPerSample"].is_array() && !d["bitsPerSample"].empty() ? d["bitsPerSample"][0].get<int>() : 1;
  const json& extra = d["extraSamples"];
  int alphaIndex = 0;
  // Extra samples come last in a pixel: with 4 samples and one extra of type 2 the index is 4 - 1
  // + 0 = 3. Index 0 means no alpha, so a lone sample marked as alpha does not count.
  for (size_t j = 0; j < extra.size() && j < 16; ++j)
    if (extra[j].get<int>() == 2) alphaIndex = spp - static_cast<int>(std::min<size_t>(extra.size(), 16)) + static_cast<int>(j);
  bool alpha = alphaIndex != 0;
  auto other = [&] { return alpha ? 6 : 5; };
  switch (photometric) {
    case 0:
    case 1:
    case 4:
      return bps == 1 ? 1 : alpha ? 4 : 3;
    case 3:
      return bps == 1 ? 1 : 2;
    case 32844:
      if (bps == 16) return 3;
      return spp == 1 ? 3 : other();
    case 2:
      return spp == 1 ? 3 : other();
    default:
      return other();
  }
}

const char* const kTextKeys[] = {"TX00", "TX01", "TX02", "TX03", "TX04", "TX05", "TT01", "TT02", "TT03"};

}  // namespace

std::vector<std::string> Compare(const json& host, const json& walk) {
  std::vector<std::string> diffs;
  if (!host.is_object()) return {"tiffhost printed no JSON"};
  if (!walk.is_object()) return {"tiffwalk printed no JSON"};
  const json& dirs = walk["directories"];
  int64_t pages = IntOr(host, "pages", -1);
  if (pages != static_cast<int64_t>(dirs.size()))
    diffs.push_back("pages " + std::to_string(pages) + ", libtiff " + std::to_string(dirs.size()));
  const json& info = host.contains("pageInfo") ? host["pageInfo"] : json::array();
  // A differing page count is already noted; the pages both sides have are still compared.
  size_t n = std::min(info.size(), dirs.size());
  for (size_t i = 0; i < n; ++i) {
    const json& p = info[i];
    const json& d = dirs[i];
    const json& props = p.contains("properties") ? p["properties"] : json::object();
    std::string at = "page " + std::to_string(i) + " (IFD at " + std::to_string(IntOr(d, "offset", 0)) + "): ";
    // JSON numbers compare by value, so signed and unsigned types do not cause a difference.
    auto check = [&](const std::string& field, const json& ours, const json& theirs) {
      if (ours != theirs) diffs.push_back(at + field + " " + ours.dump() + ", libtiff " + theirs.dump());
    };
    // A missing property becomes null and is reported like a wrong value.
    auto prop = [&](const char* key) { return props.contains(key) ? props[key] : json(nullptr); };
    if (IntOr(p, "page", -1) != static_cast<int64_t>(i)) check("page", p.value("page", json(nullptr)), i);
    uint32_t result = static_cast<uint32_t>(IntOr(p, "result", 0));
    check("result", result, 0u);
    check("width", p.value("width", json(nullptr)), IntOr(d, "width", 0));
    check("height", p.value("height", json(nullptr)), IntOr(d, "height", 0));
    int kind = ExpectedPixelKind(d);
    check("pixelKind", p.value("pixelKind", json(nullptr)), kind);
    // What the host allocates for the kind; a bilevel page with a colour map
    // is a two-colour palette image.
    static const int kBitCount[] = {0, 1, 8, 8, 16, 24, 32};
    static const int kColours[] = {0, 2, 256, 256, 256, 0, 0};
    static const int kImageType[] = {0, 1, 9, 10, 13, 16, 21};
    check("bitCount", p.value("bitCount", json(nullptr)), kBitCount[kind]);
    check("coloursUsed", p.value("coloursUsed", json(nullptr)), kColours[kind]);
    int imageType = kind == 1 && d.value("colourMap", false) ? 2 : kImageType[kind];
    check("ITYP", prop("ITYP"), imageType);
    if (result != 0) continue;  // the properties of a page that was not described in full
    check("COMP", prop("COMP"), IntOr(d, "compression", 1));
    check("PHOT", prop("PHOT"), IntOr(d, "photometric", 0));
    int64_t bpsSum = 0;
    int64_t firstBps = 1;
    if (d["bitsPerSample"].is_array() && !d["bitsPerSample"].empty()) {
      firstBps = d["bitsPerSample"][0].get<int64_t>();
      for (const json& v : d["bitsPerSample"]) bpsSum += v.get<int64_t>();
    } else {
      bpsSum = 1;
    }
    check("BPS ", prop("BPS "), firstBps);
    // The sum is compared in 16 bits: three samples of 8 give 24, while 65540 would wrap to 4.
    check("BPP ", prop("BPP "), bpsSum & 0xFFFF);
    check("THUM", prop("THUM"), IntOr(d, "newSubfileType", 0) & 1);
    check("DPIX", prop("DPIX"), ExpectedDpi(d["xResolution"], d["resolutionUnit"]));
    check("DPIY", prop("DPIY"), ExpectedDpi(d["yResolution"], d["resolutionUnit"]));
    for (const char* key : kTextKeys) {
      json ours = prop(key);
      json theirs = d["texts"].contains(key) ? d["texts"][key] : json(nullptr);
      // An empty text and an absent one are the same to a reader of the page.
      if (theirs.is_null() && ours == "") continue;
      check(key, ours, theirs);
    }
  }
  return diffs;
}

}  // namespace oracle
