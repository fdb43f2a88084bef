// tiffhost convert [--page N | --all] [--jobs N] [--format pam|pnm|png] FILE... -o OUT
//
// Loads pages through the module, applies the follow-up operations and writes
// PNG, PNM or PAM. One file is one unit of work with its own Document (and so
// its own module instance); --jobs threads take files one at a time, so an
// instance is never used by two threads.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/document.h"
#include "host/host_errors.h"
#include "host/image_buffer.h"
#include "host/image_writers.h"
#include "host/progress.h"
#include "host/tiffhost/commands.h"

namespace tiffhost {
namespace {

namespace fs = std::filesystem;

// The BASE of BASE-PAGE.png: the file's name without folder and extension;
// "stdin" for standard input.
std::string BaseName(const std::string& file) {
  return file == kStandardStream ? "stdin" : fs::path(file).stem().string();
}

std::string FailureLine(const std::string& context, ResultCode code) {
  return "tiffhost: " + context + ": " + host::DescribeResult(code);
}

class Converter {
 public:
  Converter(const host::FormatModule& module, const ConvertOptions& options, bool toFolder, host::ImageFileType type,
            host::ProgressBoard& board)
      : module_(module), options_(options), toFolder_(toFolder), type_(type), board_(board) {}

  // Runs the files on the board's slots; true when every page was written.
  bool Run(size_t jobs) {
    std::vector<std::thread> threads;
    for (size_t j = 1; j < jobs; ++j) threads.emplace_back([this, j] { Work(j); });
    Work(0);
    for (std::thread& t : threads) t.join();
    return !failed_;
  }

 private:
  void Work(size_t slot) {
    host::ImageBuffer image;  // reused for every page of this job
    for (size_t i = next_++; i < options_.files.size(); i = next_++)
      ConvertFile(options_.files[i], board_.slot(slot), image);
  }

  void Fail(const std::string& line) {
    failed_ = true;
    board_.Message(line);
  }

  std::string Target(const std::string& file, uint32_t page) const {
    if (!toFolder_) return options_.out;
    std::string name = BaseName(file) + "-" + std::to_string(page) + "." + host::FileTypeExtension(type_);
    return (fs::path(options_.out) / name).string();
  }

  void ConvertFile(const std::string& file, host::ProgressBoard::Slot& slot, host::ImageBuffer& image) {
    std::unique_ptr<host::MemoryStream> input;
    std::unique_ptr<host::Document> doc;
    const std::string name = InputName(file);
    ResultCode r = OpenInput(module_, file, input, doc);
    if (rc::IsFailure(r)) {
      Fail(FailureLine(name, r));
      slot.EndPart();
      return;
    }
    uint32_t count = 0;
    r = doc->PageCount(&count);
    if (rc::IsFailure(r)) {
      Fail(FailureLine(name + ": page count", r));
      slot.EndPart();
      return;
    }
    if (rc::IsWarning(r)) board_.Message("tiffhost: " + name + ": page count: warning " + host::DescribeResult(r));
    std::vector<uint32_t> pages;
    if (options_.all) {
      for (uint32_t p = 0; p < count; ++p) pages.push_back(p);
      if (pages.empty()) Fail("tiffhost: " + name + ": the file has no pages");
    } else {
      pages.push_back(static_cast<uint32_t>(options_.page));
    }
    slot.BeginPart(static_cast<uint32_t>(pages.size()));
    host::LoadOptions load;
    load.maxPixelBytes = options_.maxPixelBytes;
    host::DeferredOps pending;  // carried out by the writer as it goes
    load.deferred = &pending;
    for (size_t i = 0; i < pages.size(); ++i) {
      const uint32_t page = pages[i];
      const std::string context = name + ": page " + std::to_string(static_cast<int32_t>(page));
      slot.BeginPiece(static_cast<uint32_t>(i));
      const std::string target = Target(file, page);
      if (doc->formatIndex() == host::format::kTiff && Streamable(file, target) &&
          ConvertStreamed(*doc, page, target, image, slot, load, pending, context))
        continue;
      r = doc->LoadPage(static_cast<int32_t>(page), image, &slot, load);
      if (rc::IsFailure(r)) {
        Fail(FailureLine(context, r));
        continue;
      }
      if (r != rc::kOk) board_.Message("tiffhost: " + context + ": warning " + host::DescribeResult(r));
      std::string why;
      ResultCode w = target == kStandardStream ? host::WriteImageStream(image, stdout, type_, &why, pending)
                                               : host::WriteImageFile(image, target, type_, &why, pending);
      if (rc::IsFailure(w))
        Fail(FailureLine(target == kStandardStream ? "standard output" : target, w) + (why.empty() ? "" : ": " + why));
    }
    image.Reset();  // the pixels of the last page are not kept while the job waits
    slot.EndPart();
  }

  // PNM and PAM files of TIFF pages are written while the page loads, a band
  // of rows at a time, where the path is a regular file or nothing yet (a
  // page that turns out not to stream is written again, which a pipe or
  // device could not take back). DNG pages are demosaiced in bands of their
  // own and go whole.
  // The file being read is not written over while it is read (a TIFF file
  // named OUT.pam converted onto itself goes whole, as before).
  bool Streamable(const std::string& file, const std::string& target) const {
    if (type_ == host::ImageFileType::kPng || target == kStandardStream) return false;
    std::error_code ec;
    const fs::file_status st = fs::status(target, ec);
    if (st.type() == fs::file_type::not_found) return true;
    if (st.type() != fs::file_type::regular) return false;
    return file == kStandardStream || !fs::equivalent(file, target, ec);
  }

  // Loads the page into a band of rows that go to the file as they are done.
  // False when the page did not stream (the module came back to rows already
  // written, or the load left operations other than the rows were written
  // with): the partial file is removed and the caller loads the page whole.
  bool ConvertStreamed(host::Document& doc, uint32_t page, const std::string& target, host::ImageBuffer& image,
                       host::ProgressBoard::Slot& slot, host::LoadOptions load, host::DeferredOps& pending,
                       const std::string& context) {
    host::NetpbmFileSink sink(target, type_);
    load.sink = &sink;
    ResultCode r = doc.LoadPage(static_cast<int32_t>(page), image, &slot, load);
    if (r == host::err::kRowsWrittenOut || (!rc::IsFailure(r) && !sink.Holds(image, pending))) {
      sink.Discard();
      return false;
    }
    std::string why;
    if (r == host::err::kImageWriteFailed) {  // the file refused rows during the load
      const ResultCode w = sink.Close(&why);
      Fail(FailureLine(target, w) + (why.empty() ? "" : ": " + why));
      return true;
    }
    if (rc::IsFailure(r)) {
      sink.Discard();
      Fail(FailureLine(context, r));
      return true;
    }
    if (r != rc::kOk) board_.Message("tiffhost: " + context + ": warning " + host::DescribeResult(r));
    ResultCode w = image.FinishBand();
    w = rc::IsFailure(w) ? (sink.Close(&why), w) : sink.Close(&why);
    if (rc::IsFailure(w)) Fail(FailureLine(target, w) + (why.empty() ? "" : ": " + why));
    return true;
  }

  const host::FormatModule& module_;
  const ConvertOptions& options_;
  const bool toFolder_;
  const host::ImageFileType type_;
  host::ProgressBoard& board_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace

int RunConvert(const host::FormatModule& module, const ConvertOptions& options) {
  std::error_code ec;
  const bool toStdout = options.out == kStandardStream;
  if (toStdout && (options.all || options.files.size() > 1)) {
    std::fprintf(stderr, "tiffhost: -o - writes one page of one file to standard output\n");
    return kExitUsage;
  }
  const bool toFolder = !toStdout && (options.all || options.files.size() > 1 || fs::is_directory(options.out, ec) ||
                                      (!options.out.empty() && options.out.back() == '/'));
  host::ImageFileType type = host::ImageFileType::kPng;
  if (toStdout) {
    if (::isatty(STDOUT_FILENO)) {
      std::fprintf(stderr, "tiffhost: -o -: standard output is a terminal; redirect it to a file or a pipe\n");
      return kExitUsage;
    }
    if (options.format == "pam") type = host::ImageFileType::kPam;
    if (options.format == "pnm") type = host::ImageFileType::kPnm;
  } else if (toFolder) {
    if (options.format == "pam") type = host::ImageFileType::kPam;
    if (options.format == "pnm") type = host::ImageFileType::kPnm;
    // Two inputs with one base name would write the same files.
    std::map<std::string, std::string> bases;
    for (const std::string& file : options.files) {
      auto [it, added] = bases.emplace(BaseName(file), file);
      if (!added) {
        std::fprintf(stderr, "tiffhost: %s and %s would write the same files in %s\n", it->second.c_str(), file.c_str(),
                     options.out.c_str());
        return kExitUsage;
      }
    }
    fs::create_directories(options.out, ec);
    if (ec || !fs::is_directory(options.out)) {
      std::fprintf(stderr, "tiffhost: %s: cannot create the folder: %s\n", options.out.c_str(),
                   ec ? ec.message().c_str() : "a file of that name exists");
      return 1;
    }
  } else {
    if (!options.format.empty()) {
      std::fprintf(stderr,
                   "tiffhost: --format chooses the type of the files in a folder (with --all or several files) "
                   "or on standard output (-o -); for one file the extension of OUT does\n");
      return kExitUsage;
    }
    type = host::FileTypeForPath(options.out);
  }

  size_t jobs = options.jobs ? options.jobs : 1;
  if (jobs > options.files.size()) jobs = options.files.size();
  host::ProgressBoard board("convert", options.files.size() == 1 ? "file" : "files", options.files.size(), jobs,
                            host::ProgressBoard::StderrIsTerminal());
  Converter converter(module, options, toFolder, type, board);
  return converter.Run(jobs) ? 0 : kExitFailure;
}

}  // namespace tiffhost
