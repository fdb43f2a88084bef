// Files handed to libtiff by the editing tests: fresh temporary paths, files
// read back whole, and a copy of a byte image on disk for libtiff to read, with
// libtiff's error texts collected while it does.
#pragma once

#include <tiffio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace editing_files {

inline std::filesystem::path TempTiffPath(const char* stem) {
  static int serial = 0;
  return std::filesystem::temp_directory_path() /
         (std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".tif");
}

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The bytes written to a temporary file, removed again with the object. From
// construction on, libtiff's errors are collected (warnings, such as loops,
// are not).
class LibtiffCopy {
 public:
  LibtiffCopy(const std::vector<uint8_t>& bytes, const char* stem) : path(TempTiffPath(stem)) {
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    Errors().clear();
    TIFFSetErrorHandler(OnError);
    TIFFSetWarningHandler(OnWarning);
  }
  ~LibtiffCopy() { std::filesystem::remove(path); }
  LibtiffCopy(const LibtiffCopy&) = delete;
  LibtiffCopy& operator=(const LibtiffCopy&) = delete;

  const std::filesystem::path path;
  static std::string& Errors() {
    static std::string text;
    return text;
  }

 private:
  static void OnError(const char* module, const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    Errors() += std::string(module ? module : "") + ": " + text + "\n";
  }
  static void OnWarning(const char*, const char*, va_list) {}
};

}  // namespace editing_files
