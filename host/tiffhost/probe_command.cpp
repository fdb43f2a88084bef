// tiffhost probe FILE...: "FILE: tiff=R dng=R" per file.
#include <cstdio>
#include <memory>

#include "host/document.h"
#include "host/file_stream.h"
#include "host/host_errors.h"
#include "host/tiffhost/commands.h"

namespace tiffhost {

// Probes the inputs one by one: standard input is read whole into a MemoryStream, a named file is
// opened as a FileStream, and both reach ProbeStream through the same Stream pointer. An input
// that can't be read or opened is reported on stderr and skipped, so the ones after it still get
// their line on stdout.
void PrintFailure(const std::string& context, ResultCode code) {
  std::fprintf(stderr, "tiffhost: %s: %s\n", context.c_str(), host::DescribeResult(code).c_str());
}

int RunProbe(const host::FormatModule& module, const std::vector<std::string>& files) {
  int status = 0;
  for (const std::string& file : files) {
    std::unique_ptr<host::Stream> stream;
    ResultCode r;
    if (file == kStandardStream) {
      host::ByteBuffer bytes;
      std::string why;
      r = ReadStandardInput(bytes, &why);
      if (rc::IsFailure(r)) {
        std::fprintf(stderr, "tiffhost: %s\n", why.c_str());
        status = 1;
        continue;
      }
      stream = std::make_unique<host::MemoryStream>(std::move(bytes), false);
    } else {
      std::unique_ptr<host::FileStream> fileStream;
      r = host::FileStream::Open(file, host::FileStream::Mode::kRead, fileStream);
      if (rc::IsFailure(r)) {
        PrintFailure(file, r);
        // Nothing sets this back to 0, so one failed input makes the result 1 even if later ones
        // succeed.
        status = 1;
        continue;
      }
      stream = std::move(fileStream);
    }
    host::ProbeResult p = host::ProbeStream(module, *stream);
    std::printf("%s: tiff=%u dng=%u\n", file.c_str(), p.tiff, p.dng);
  }
  return status;
}

}  // namespace tiffhost
