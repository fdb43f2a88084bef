// tiffpages OUT.tif COUNT [-B]: writes a TIFF of COUNT real 1x1 pages (see page_chain.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "page_chain.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tiffpages OUT.tif COUNT [-B]\n");
    return 2;
  }
  bool bigEndian = argc > 3 && std::strcmp(argv[3], "-B") == 0;
  unsigned long count = std::strtoul(argv[2], nullptr, 10);
  std::vector<uint8_t> bytes = pagechain::Make(static_cast<uint32_t>(count), bigEndian);
  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "tiffpages: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
