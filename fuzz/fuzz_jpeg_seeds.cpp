// Writes the seeds of fuzz_jpeg into a folder: one input per layout and
// photometric, from real streams; with --pages also the TIFF page each seed
// makes (page-L-P.tif), for a look with other readers.
#include <cstdio>
#include <string>

#include "fuzz_jpeg_pages.h"

int main(int argc, char** argv) {
  const bool pages = argc == 3 && std::string(argv[2]) == "--pages";
  if (argc != 2 && !pages) {
    std::fprintf(stderr, "usage: fuzz_jpeg_seeds DIR [--pages]\n");
    return 2;
  }
  for (int layout = 0; layout < 8; ++layout)
    for (int photo = 0; photo < 4; ++photo) {
      const bool tile = layout == jpegfuzz::kTiles;
      const jpegfuzz::Bytes s = jpegfuzz::Seed(layout, photo, tile ? 16 : 40, tile ? 16 : 24);
      const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(layout) + "-" + std::to_string(photo);
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) return 1;
      std::fwrite(s.data(), 1, s.size(), f);
      std::fclose(f);
      if (!pages) continue;
      const jpegfuzz::Bytes page = jpegfuzz::BuildPage(s.data(), s.size());
      const std::string pagePath =
          std::string(argv[1]) + "/page-" + std::to_string(layout) + "-" + std::to_string(photo) + ".tif";
      FILE* g = std::fopen(pagePath.c_str(), "wb");
      if (!g) return 1;
      std::fwrite(page.data(), 1, page.size(), g);
      std::fclose(g);
    }
  return 0;
}
