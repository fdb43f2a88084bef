// Loads the format module with dlopen and asks it for its two formats. After
// that everything goes through the FormatOperations tables, never through
// the module's internals.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host_abi.h"

namespace host {

namespace format {
constexpr uint32_t kDng = 0;   // format index of DNG
constexpr uint32_t kTiff = 1;  // format index of TIFF
constexpr uint32_t kCount = 2;
}  // namespace format

// File name of the module.
constexpr const char* kModuleFileName = "libformat_tiff.so";

// Where the module is looked for, in order: the explicit path when one is given
// (--module), else TIFFHOST_MODULE, else beside the running executable (the
// build tree), else the private folder of the installed layout, relative to the
// executable's folder (../lib/tiff-format-module).
std::vector<std::string> ModuleCandidates(const std::string& explicitPath = {});

class FormatModule {
 public:
  // Loads the first candidate that exists. On failure out stays empty and
  // error (if given) says what went wrong.
  static ResultCode Load(const std::string& explicitPath, std::unique_ptr<FormatModule>& out,
                         std::string* error = nullptr);
  // Loads exactly this file.
  static ResultCode LoadFile(const std::string& path, std::unique_ptr<FormatModule>& out, std::string* error = nullptr);
  // Takes a module that is linked into the program: its fmt_GetDllInfo is
  // called and its tables are checked as for a loaded file (the fuzz targets
  // link a copy of the module built for coverage). name stands for the path.
  static ResultCode FromEntry(GetDllInfoFn getDllInfo, const std::string& name, std::unique_ptr<FormatModule>& out,
                              std::string* error = nullptr);
  ~FormatModule();
  FormatModule(const FormatModule&) = delete;
  FormatModule& operator=(const FormatModule&) = delete;

  const std::string& path() const { return path_; }
  const ModuleInfo& info() const { return info_; }
  // index: format::kDng or format::kTiff.
  const FormatDescriptor& descriptor(uint32_t index) const { return descriptors_[index]; }
  const FormatOperations& operations(uint32_t index) const { return operations_[index]; }

 private:
  FormatModule() = default;
  // Asks the entry for the module's record and both formats' tables.
  ResultCode Init(GetDllInfoFn getDllInfo, std::string* error);
  void* handle_ = nullptr;
  std::string path_;
  ModuleInfo info_{};
  FormatDescriptor descriptors_[format::kCount]{};
  FormatOperations operations_[format::kCount]{};
};

// UTF-16 text of a descriptor (names, patterns) as UTF-8; empty for null.
std::string WideText(const char16_t* text);

}  // namespace host
