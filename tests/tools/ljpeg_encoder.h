// A lossless JPEG encoder (ITU-T T.81 process 14, one scan, any predictor,
// restart intervals) for the test tools: it writes the frames that DNG raw
// pages carry, so that the module's decoder can be checked against dcraw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct LjpegFrame {
  uint32_t width = 0, height = 0, components = 1;  // samples interleaved per row
  uint32_t precision = 16, predictor = 1, restartInterval = 0;  // restart in MCUs (0: none)
  uint8_t sofMarker = 0xC3;
  uint8_t headerPredictor = 0xFF;  // the predictor written into SOS (0xFF: the one used)
};

// samples: height x width x components values below 2^precision.
std::vector<uint8_t> EncodeLjpeg(const LjpegFrame& f, const uint16_t* samples);

inline int LjpegPredict(int predictor, int ra, int rb, int rc) {
  switch (predictor) {
    case 1: return ra;
    case 2: return rb;
    case 3: return rc;
    case 4: return ra + rb - rc;
    case 5: return ra + ((rb - rc) >> 1);
    case 6: return rb + ((ra - rc) >> 1);
    case 7: return (ra + rb) >> 1;
    default: return 0;
  }
}

inline std::vector<uint8_t> EncodeLjpeg(const LjpegFrame& f, const uint16_t* s) {
  const uint32_t n = f.components;
  const uint32_t rowSamples = f.width * n;
  const int mod = 1 << 16;
  // Differences first, category statistics for the Huffman table.
  std::vector<int> diffs(size_t(f.height) * rowSamples);
  uint32_t mcu = 0;
  uint32_t intervalRow = 0;  // the row in which the current restart interval began
  for (uint32_t y = 0; y < f.height; ++y) {
    for (uint32_t x = 0; x < f.width; ++x, ++mcu) {
      const bool restartStart = f.restartInterval && mcu % f.restartInterval == 0;
      if (restartStart) intervalRow = y;
      for (uint32_t c = 0; c < n; ++c) {
        const size_t i = size_t(y) * rowSamples + size_t(x) * n + c;
        int pred;
        if (restartStart || (y == 0 && x == 0)) {
          pred = 1 << (f.precision - 1);
        } else if (y == intervalRow) {
          pred = s[i - n];  // first line of the scan or interval: the left neighbour
        } else if (x == 0) {
          pred = s[i - rowSamples];
        } else {
          pred = LjpegPredict(int(f.predictor), s[i - n], s[i - rowSamples], s[i - rowSamples - n]);
        }
        int d = (int(s[i]) - pred) % mod;
        if (d < -32768) d += mod;
        if (d >= 32768) d -= mod;
        diffs[i] = d;
      }
    }
  }
  auto category = [](int d) {
    if (d == -32768) return 16;
    int a = d < 0 ? -d : d, c = 0;
    while (a) {
      ++c;
      a >>= 1;
    }
    return c;
  };
  // Huffman code lengths (T.81 Annex K.2), limited to 16 bits.
  long freq[18] = {};
  for (int d : diffs) ++freq[category(d)];
  for (int i = 0; i < 17; ++i) ++freq[i];  // every category gets a code
  freq[17] = 1;                             // reserves the all-ones code
  int codesize[18] = {}, others[18];
  for (int i = 0; i < 18; ++i) others[i] = -1;
  for (;;) {
    int v1 = -1, v2 = -1;
    for (int i = 0; i < 18; ++i)
      if (freq[i] && (v1 < 0 || freq[i] <= freq[v1])) v1 = i;
    for (int i = 0; i < 18; ++i)
      if (freq[i] && i != v1 && (v2 < 0 || freq[i] <= freq[v2])) v2 = i;
    if (v2 < 0) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    ++codesize[v1];
    while (others[v1] >= 0) {
      v1 = others[v1];
      ++codesize[v1];
    }
    others[v1] = v2;
    ++codesize[v2];
    while (others[v2] >= 0) {
      v2 = others[v2];
      ++codesize[v2];
    }
  }
  int bits[40] = {};
  for (int i = 0; i < 18; ++i)
    if (codesize[i]) ++bits[codesize[i]];
  for (int i = 39; i > 16; --i)
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      ++bits[i - 1];
      bits[j + 1] += 2;
      --bits[j];
    }
  int last = 16;
  while (bits[last] == 0) --last;
  --bits[last];  // drop the reserved code
  std::vector<int> values;
  for (int len = 1; len <= 32; ++len)
    for (int i = 0; i < 17; ++i)
      if (codesize[i] == len) values.push_back(i);
  // Codes in order of length then symbol.
  int code[17] = {}, size[17] = {};
  {
    int k = 0, c = 0;
    for (int len = 1; len <= 16; ++len) {
      for (int j = 0; j < bits[len]; ++j, ++k) {
        code[values[k]] = c++;
        size[values[k]] = len;
      }
      c <<= 1;
    }
  }
  std::vector<uint8_t> out = {0xFF, 0xD8};
  auto put16 = [&](uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  };
  out.push_back(0xFF);
  out.push_back(0xC4);
  put16(2 + 1 + 16 + 17);
  out.push_back(0x00);
  for (int len = 1; len <= 16; ++len) out.push_back(uint8_t(bits[len]));
  for (int k = 0; k < 17; ++k) out.push_back(uint8_t(values[k]));
  out.push_back(0xFF);
  out.push_back(f.sofMarker);
  put16(8 + 3 * n);
  out.push_back(uint8_t(f.precision));
  put16(f.height);
  put16(f.width);
  out.push_back(uint8_t(n));
  for (uint32_t c = 0; c < n; ++c) {
    out.push_back(uint8_t(c + 1));
    out.push_back(0x11);
    out.push_back(0);
  }
  if (f.restartInterval) {
    out.push_back(0xFF);
    out.push_back(0xDD);
    put16(4);
    put16(f.restartInterval);
  }
  out.push_back(0xFF);
  out.push_back(0xDA);
  put16(6 + 2 * n);
  out.push_back(uint8_t(n));
  for (uint32_t c = 0; c < n; ++c) {
    out.push_back(uint8_t(c + 1));
    out.push_back(0x00);
  }
  out.push_back(uint8_t(f.headerPredictor == 0xFF ? f.predictor : f.headerPredictor));
  out.push_back(0);
  out.push_back(0);
  uint64_t acc = 0;
  int nbits = 0;
  auto emit = [&](uint32_t v, int len) {
    for (int i = len - 1; i >= 0; --i) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++nbits == 8) {
        out.push_back(uint8_t(acc));
        if (uint8_t(acc) == 0xFF) out.push_back(0);
        acc = 0;
        nbits = 0;
      }
    }
  };
  auto flush = [&]() {
    while (nbits) emit(1, 1);
  };
  mcu = 0;
  uint32_t restarts = 0;
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x, ++mcu) {
      if (f.restartInterval && mcu && mcu % f.restartInterval == 0) {
        flush();
        out.push_back(0xFF);
        out.push_back(uint8_t(0xD0 + (restarts++ & 7)));
      }
      for (uint32_t c = 0; c < n; ++c) {
        const int d = diffs[size_t(y) * rowSamples + size_t(x) * n + c];
        const int cat = category(d);
        emit(uint32_t(code[cat]), size[cat]);
        if (cat && cat < 16) emit(uint32_t(d < 0 ? d - 1 : d) & ((1u << cat) - 1), cat);
      }
    }
  flush();
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}
