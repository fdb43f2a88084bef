// What the fuzz targets that drive a row codec by hand share: owners of the
// codec and of the directory it reads, and a check that stops the fuzzer.
#pragma once

#include <memory>

#include "container/tiff_directory.h"
#include "reading/codec.h"

namespace fuzzcodec {

struct CodecDeleter {
  void operator()(Codec* c) const { c->Destroy(); }
};
struct DirectoryDeleter {
  void operator()(TiffDirectory* d) const { DestroyDirectory(d); }
};
using CodecPtr = std::unique_ptr<Codec, CodecDeleter>;
using DirectoryPtr = std::unique_ptr<TiffDirectory, DirectoryDeleter>;

inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace fuzzcodec
