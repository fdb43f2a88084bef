// The commands of tiffhost. Each returns the process exit status: 0 when
// every file was handled (warnings included), 1 when something failed, 2 for
// a usage error found after the arguments were parsed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/byte_buffer.h"
#include "host/document.h"
#include "host/format_module.h"
#include "host/memory_stream.h"
#include "host/image_buffer.h"
#include "host/save_preparation.h"

namespace tiffhost {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// "-" as a file name: standard input, or standard output for -o.
inline const std::string kStandardStream = "-";
// Standard input is read into memory (the module seeks), at most this much.
constexpr uint64_t kStandardInputLimit = uint64_t(1) << 30;
// Reads all of standard input into bytes; once per process.
ResultCode ReadStandardInput(host::ByteBuffer& bytes, std::string* why);
// Opens FILE read-only, or standard input for "-" (its bytes kept in input,
// which must outlive doc). Failures to read standard input are printed here.
ResultCode OpenInput(const host::FormatModule& module, const std::string& file,
                     std::unique_ptr<host::MemoryStream>& input, std::unique_ptr<host::Document>& doc);
// The file's name in messages: "standard input" for "-".
std::string InputName(const std::string& file);

int RunProbe(const host::FormatModule& module, const std::vector<std::string>& files);
// With several files, JSON output is an array of the per-file objects, each
// with a "file" member first.
int RunInfo(const host::FormatModule& module, const std::vector<std::string>& files, bool json);

struct ConvertOptions {
  std::vector<std::string> files;
  std::string out;
  int32_t page = 0;
  bool all = false;
  uint32_t jobs = 1;
  std::string format;  // "png", "pam" or empty
  uint64_t maxPixelBytes = host::kDefaultPixelLimit;
};
// Page N (or every page) of each file to PNG, PNM or PAM. OUT is a folder
// with --all, with several files or when it is one; files are then named
// BASE-PAGE.png (or .pam with --format pam). OUT "-" is standard output, for
// one page of one file, PNG or with format "pam" PAM.
int RunConvert(const host::FormatModule& module, const ConvertOptions& options);

// IN (PNG or binary PNM/PAM) as a new page: a new file OUT, or with append
// the last page of OUT when it exists.
int RunSave(const host::FormatModule& module, const std::string& input, const std::string& output, bool append,
            const host::SaveOptions& options);
// IN as a new page at position at of FILE.
int RunInsert(const host::FormatModule& module, int32_t at, const std::string& input, const std::string& file,
              const host::SaveOptions& options);
// count pages from first (-1: the last count pages) out of FILE.
int RunDelete(const host::FormatModule& module, const std::string& file, int32_t first, uint32_t count);
// count pages from first to before page destination of FILE.
int RunMove(const host::FormatModule& module, const std::string& file, int32_t first, uint32_t count,
            uint32_t destination);

// "tiffhost: CONTEXT: 0x82662711 (FormatTiff: TIFF Directory Corrupted)" on stderr.
void PrintFailure(const std::string& context, ResultCode code);

}  // namespace tiffhost
