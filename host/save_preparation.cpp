/*
 * Carries a save from the user's options to the rows a page writer reads. FillSaveProperties puts
 * the options into a property list, PrepareSaveTarget lets the format module describe the target
 * in its record and in an operation list, and Convert then fills the target's pixels to match.
 * That order is needed because Convert takes pixel kind, bit count and colour table from the
 * record. Grey and colour targets are made row by row, while bilevel and palette targets usually
 * pass through a whole blue-first BGRA image and a vector of table indices. SupplyRow finally
 * hands out the finished rows through a cursor that remembers the next one.
 */
#include "host/save_preparation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "host/host_errors.h"
#include "host/property_list.h"
#include "platform/runtime.h"

namespace host {

// The list is built on the first call and lives until the program ends, so the reference may be
// kept. Entries must be exactly four characters long, because FillSaveProperties packs characters
// 0 to 3 of a matched name into a key.
const std::vector<std::string>& SaveTextKeys() {
  static const std::vector<std::string> kKeys = {"TX00", "TX02", "TX05", "TX04", "TX01",
                                                 "TX03", "TT01", "TT02", "TT03"};
  return kKeys;
}

// Names are tried before numbers and match in lower case only, so "LZW" is refused. The value is
// written on success alone; after false the caller's variable is as it was.
bool ParseCompression(const std::string& text, uint32_t& value) {
  static const std::map<std::string, uint32_t> kNames = {{"none", 1}, {"mh", 2},   {"g3", 3},      {"g4", 4},
                                                         {"lzw", 5},  {"jpeg", 7}, {"deflate", 8}, {"packbits", 32773}};
  auto it = kNames.find(text);
  if (it != kNames.end()) {
    value = it->second;
    return true;
  }
  // Digits only, and at most five of them, means std::stoul can neither throw nor see a sign or a
  // blank. Empty text needs its own test because the digit search finds nothing wrong with it.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(text);
  // Five digits still reach 99999, so the 16-bit limit is tested here: "65535" passes, "65536" and
  // "0" do not.
  if (v == 0 || v > 0xFFFF) return false;
  value = uint32_t(v);
  return true;
}

// Options are written one at a time and the first failure ends the work, so after false the list
// still holds those set before it.
bool FillSaveProperties(PropertyList& list, const SaveOptions& o, std::string* error) {
  using namespace savekey;
  struct IntOption {
    uint32_t key;
    std::optional<uint32_t> value;
  };
  // Plain flags become an optional that is either 1 or absent. A flag left false therefore writes
  // no property at all, rather than a property of value 0.
  const IntOption ints[] = {{kImageType, o.imageType},
                            {kCompression, o.compression},
                            {kQuality, o.quality},
                            {kLevel, o.level},
                            {kPhotometric, o.photometric},
                            {kDpiX, o.dpiX},
                            {kDpiY, o.dpiY},
                            {kTwoDimensional, o.twoDimensional},
                            {kByteAlignedEol, o.byteAlignedEol},
                            {kPredictor, o.predictor ? std::optional<uint32_t>(1) : std::nullopt},
                            {kDither, o.dither ? std::optional<uint32_t>(1) : std::nullopt},
                            {kGrayPalette, o.grayPalette ? std::optional<uint32_t>(1) : std::nullopt},
                            {kThumbnail, o.thumbnail ? std::optional<uint32_t>(1) : std::nullopt}};
  // The test is for presence, not for the number: an option explicitly set to 0 is still written.
  for (const IntOption& i : ints)
    if (i.value && !SetIntProperty(list, i.key, *i.value)) {
      if (error) *error = "out of memory";
      return false;
    }
  for (const auto& [name, value] : o.texts) {
    const auto& keys = SaveTextKeys();
    // This look-up must come before the key is packed, since it is what guarantees that the name
    // has four characters to index.
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) {
      if (error) *error = "unknown text key " + name;
      return false;
    }
    // First character in the highest byte, the same packing as savekey::Key: "TX02" gives
    // 0x54583032. Going through uint8_t keeps a negative char from spreading its sign over the
    // other bytes.
    const uint32_t key = uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
                         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
    if (!SetTextPropertyUtf8(list, key, value)) {
      if (error) *error = "out of memory";
      return false;
    }
  }
  return true;
}

// The elements come from the runtime allocator, whether Append or the module grew the list, so
// they must go back through MKfree and not delete.
SaveOperations::~SaveOperations() { MKfree(list.elements); }

// Capacity goes 4, 8, 16 and so on, growing when count has caught up with it. The new record goes
// in at the old count.
bool SaveOperations::Append(uint32_t code, uint64_t argument) {
  if (list.count == list.capacity) {
    uint64_t capacity = list.capacity ? list.capacity * 2 : 4;
    // The result is held apart from list.elements until it is known to be non-null, so a failed
    // call leaves pointer, count and capacity unchanged.
    void* grown = MKreallocI(list.elements, capacity * sizeof(OperationRecord), 0);
    if (!grown) return false;
    list.elements = static_cast<OperationRecord*>(grown);
    list.capacity = capacity;
  }
  list.elements[list.count++] = OperationRecord{code, 0, argument};
  return true;
}

// The module's entry works on arrays of images; here each array is the address of one local
// pointer and the count is 1. The pointers lead to the target's own record and to ops.list, so
// what the module writes lands directly in the caller's objects.
ResultCode PrepareSaveTarget(const FormatModule& module, ImageBuffer& target, SaveOperations& ops) {
  const FormatOperations& table = module.operations(format::kTiff);
  if (!table.prepareSave) return err::kOperationMissing;
  void* source = nullptr;  // the module does not read it
  HostImage* record = target.record();
  OperationList* list = &ops.list;
  int32_t result = 0;
  ResultCode r = table.prepareSave(1, &source, &record, &list, &result);
  // Two results come back: that of the call as a whole and one for the single target. A failure of
  // the call wins; otherwise the target's own result is returned, which may be a failure too.
  if (rc::IsFailure(r)) return r;
  return ResultCode(result);
}

// ---- conversions ----

namespace {

// Row y of any source kind as BGRA, 4 bytes per pixel.
void ToBgraRow(const ImageBuffer& source, uint32_t y, uint8_t* o) {
  const uint32_t w = source.width();
  const HostImage& rec = source.image();
  // Turns a table index into an opaque pixel; the entry's fourth byte is not taken as alpha. For a
  // bilevel image without colours the table is ignored and the bit itself decides between black
  // and white.
  auto fromTable = [&](uint32_t index, uint8_t* p) {
    ColourEntry e = index < 256 ? rec.colourTable[index] : ColourEntry{0, 0, 0, 0};
    if (source.pixelKind() == pixelkind::kBilevel && rec.coloursUsed == 0) {
      uint8_t v = index ? 255 : 0;  // no table: 1 is white
      e = {v, v, v, 0};
    }
    p[0] = e.blue, p[1] = e.green, p[2] = e.red, p[3] = 255;
  };
  const uint8_t* in = source.Row(y);
  for (uint32_t x = 0; x < w; ++x, o += 4) {
    switch (source.pixelKind()) {
      case pixelkind::kBilevel:
        // The leftmost pixel is the highest bit of its byte. For x = 10 that is byte 1, shifted
        // right by 5.
        fromTable((in[x >> 3] >> (7 - (x & 7))) & 1, o);
        break;
      case pixelkind::kPalette8:
        fromTable(in[x], o);
        break;
      case pixelkind::kGray8:
        o[0] = o[1] = o[2] = in[x], o[3] = 255;
        break;
      case pixelkind::kGrayAlpha:
        o[0] = o[1] = o[2] = in[2 * x], o[3] = in[2 * x + 1];
        break;
      case pixelkind::kBgr:
        o[0] = in[3 * x], o[1] = in[3 * x + 1], o[2] = in[3 * x + 2], o[3] = 255;
        break;
      default:
        std::memcpy(o, in + 4 * x, 4);
        break;
    }
  }
}

}  // namespace

std::vector<uint8_t> ToBgra(const ImageBuffer& source) {
  const uint32_t w = source.width(), h = source.height();
  // Widening before the multiplication matters: 40000 x 30000 pixels need 4,800,000,000 bytes,
  // which no longer fits in 32 bits.
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) ToBgraRow(source, y, out.data() + size_t(y) * w * 4);
  return out;
}

namespace {

// Over white: what a viewer shows of a transparent pixel.
void FlattenAlpha(uint8_t* bgra, size_t bytes) {
  // Opaque pixels are skipped, and flattened ones are made opaque, so a second pass over the same
  // bytes changes nothing.
  for (size_t i = 0; i < bytes; i += 4) {
    const int a = bgra[i + 3];
    if (a == 255) continue;
    // Weighted mean of the channel and white, with 127 added to round to nearest. Value 100 at
    // alpha 128 gives (12800 + 32385 + 127) / 255 = 177; alpha 0 gives 255 whatever the colour
    // was.
    for (int c = 0; c < 3; ++c) bgra[i + c] = uint8_t((bgra[i + c] * a + 255 * (255 - a) + 127) / 255);
    bgra[i + 3] = 255;
  }
}

inline uint32_t Rgb(const uint8_t* p) { return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// Nearest-entry answers for exact colours, direct-mapped: dithered pixels
// repeat colours often enough that most searches are saved.
class NearestCache {
 public:
  // Keeps the pointer, not a copy: the table must outlive the cache and stay unchanged, or stored
  // answers would no longer fit it.
  NearestCache(const ColourEntry* table, uint32_t count) : table_(table), count_(count), slots_(kSlots) {}
  // Channels must be within 0 to 255, since they are packed into one number without masking;
  // MapToTable clamps its dithered values for this.
  uint8_t Find(int b, int g, int r) {
    const uint32_t rgb = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
    // Multiplicative hash: the product wraps at 32 bits and its top kBits bits choose the slot.
    Slot& s = slots_[(rgb * 2654435761u) >> (32 - kBits)];
    // The slot holds the full colour, so two colours sharing a slot cost a repeated search and
    // never a wrong answer. Adding 1 keeps black, which packs to 0, apart from an empty slot. The
    // index is kept in a byte, so the table may have at most 256 entries.
    if (s.key != rgb + 1) s.key = rgb + 1, s.index = uint8_t(NearestEntry(table_, count_, b, g, r, false));
    return s.index;
  }

 private:
  static constexpr int kBits = 16;
  static constexpr size_t kSlots = size_t(1) << kBits;
  struct Slot {
    uint32_t key = 0;  // colour + 1; 0 is empty
    uint8_t index = 0;
  };
  const ColourEntry* table_;
  uint32_t count_;
  std::vector<Slot> slots_;
};

// With red first, memcmp over c sorts by red, then green, then blue. The median cut uses the same
// positions as channel numbers, which is why a palette entry is filled from 2, 1, 0.
struct HistColour {
  uint8_t c[3];  // r, g, b
  uint64_t count;
};

}  // namespace

// Alpha plays no part in the histogram, so transparent pixels have to be flattened beforehand, as
// Convert does. No pixels or a limit of 0 gives an empty palette.
std::vector<ColourEntry> BuildPalette(const std::vector<uint8_t>& bgra, uint32_t maxColours) {
  std::vector<ColourEntry> palette;
  if (maxColours == 0 || bgra.empty()) return palette;
  std::unordered_map<uint32_t, uint64_t> histogram;
  for (size_t i = 0; i < bgra.size(); i += 4) ++histogram[Rgb(&bgra[i])];
  std::vector<HistColour> colours;
  colours.reserve(histogram.size());
  for (const auto& [rgb, count] : histogram)
    colours.push_back({{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)}, count});
  // A fixed order, so that the same image always gives the same palette.
  std::sort(colours.begin(), colours.end(),
            [](const HistColour& a, const HistColour& b) { return std::memcmp(a.c, b.c, 3) < 0; });
  if (colours.size() <= maxColours) {
    for (const HistColour& h : colours) palette.push_back({h.c[2], h.c[1], h.c[0], 0});
    return palette;
  }

  // Median cut: split the box of widest extent at the pixel-weighted median
  // of that channel until there are maxColours boxes.
  struct Box {
    // A half-open range of the colours vector. The boxes split the vector between them without
    // overlap, so sorting inside one box leaves the others intact.
    size_t begin, end;
    int channel, extent;
  };
  // Finds the channel with the largest spread. Starting from -1 lets a spread of 0 still choose
  // channel 0, and on a tie the earlier channel stays, red before green before blue.
  auto measure = [&](Box& b) {
    uint8_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (size_t i = b.begin; i < b.end; ++i)
      for (int c = 0; c < 3; ++c) lo[c] = std::min(lo[c], colours[i].c[c]), hi[c] = std::max(hi[c], colours[i].c[c]);
    b.channel = 0, b.extent = -1;
    for (int c = 0; c < 3; ++c)
      if (hi[c] - lo[c] > b.extent) b.extent = hi[c] - lo[c], b.channel = c;
  };
  std::vector<Box> boxes{{0, colours.size(), 0, 0}};
  measure(boxes[0]);
  while (boxes.size() < maxColours) {
    // An index equal to boxes.size() stands for "none found yet". Boxes of a single colour are
    // passed over because they cannot be split.
    size_t pick = boxes.size();
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].end - boxes[i].begin > 1 && (pick == boxes.size() || boxes[i].extent > boxes[pick].extent)) pick = i;
    if (pick == boxes.size()) break;  // every box holds one colour
    Box& b = boxes[pick];
    const int ch = b.channel;
    std::sort(colours.begin() + b.begin, colours.begin() + b.end,
              [ch](const HistColour& x, const HistColour& y) { return x.c[ch] < y.c[ch]; });
    uint64_t total = 0;
    for (size_t i = b.begin; i < b.end; ++i) total += colours[i].count;
    uint64_t running = 0;
    // The split is the first index of the upper half. It starts at begin + 1 and the loop stops
    // before the last colour, so both halves hold at least one. With counts 5, 1, 1, 1 the total
    // is 8 and the first colour alone reaches half, giving begin + 1.
    size_t split = b.begin + 1;
    for (size_t i = b.begin; i < b.end - 1; ++i) {
      running += colours[i].count;
      split = i + 1;
      if (running * 2 >= total) break;
    }
    // Colours of one value on the channel stay together where they can.
    while (split < b.end && split > b.begin + 1 && colours[split].c[ch] == colours[split - 1].c[ch]) --split;
    // Still equal here means the run of one value reaches down to the start of the box, so the
    // split moves to the run's upper end instead. Channel values 3, 3, 3, 9 with a split at 2 go
    // down to 1 and then up to 3, leaving 9 by itself.
    if (colours[split].c[ch] == colours[split - 1].c[ch]) {
      size_t up = split;
      while (up < b.end && colours[up].c[ch] == colours[up - 1].c[ch]) ++up;
      if (up < b.end) split = up;
    }
    // The second half must take b.end before b is shortened. The push_back comes last because it
    // may move the vector's storage, after which the reference b would dangle.
    Box second{split, b.end, 0, 0};
    b.end = split;
    measure(b);
    measure(second);
    boxes.push_back(second);
  }
  for (const Box& b : boxes) {
    uint64_t sum[3] = {0, 0, 0}, total = 0;
    for (size_t i = b.begin; i < b.end; ++i) {
      for (int c = 0; c < 3; ++c) sum[c] += uint64_t(colours[i].c[c]) * colours[i].count;
      total += colours[i].count;
    }
    // Rounded mean; total is at least 1 because no box is empty. Three pixels of 10 and one of 20
    // give (50 + 2) / 4 = 13.
    auto mean = [&](int c) { return uint8_t((sum[c] + total / 2) / total); };
    palette.push_back({mean(2), mean(1), mean(0), 0});
  }
  return palette;
}

// A linear search in which equal distances keep the lower index, so duplicate entries resolve to
// the first. An empty table gives 0, which callers must not use as a real entry.
uint32_t NearestEntry(const ColourEntry* table, uint32_t count, int b, int g, int r, bool byLuma) {
  uint32_t best = 0;
  int64_t bestDistance = INT64_MAX;
  const int y = byLuma ? Luma(r, g, b) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ColourEntry& e = table[i];
    int64_t d;
    if (byLuma) {
      d = Luma(e.red, e.green, e.blue) - y;
      d *= d;
    } else {
      const int64_t db = e.blue - b, dg = e.green - g, dr = e.red - r;
      d = dr * dr + dg * dg + db * db;
    }
    if (d < bestDistance) bestDistance = d, best = i;
  }
  return best;
}

// Indices are stored in bytes, so count must not exceed 256. Alpha is ignored, and an empty table
// yields all zeros. The work splits into three ways: grey tables, nearest colour, and error
// diffusion.
std::vector<uint8_t> MapToTable(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height,
                                const ColourEntry* table, uint32_t count, bool dither, DCallback* progress) {
  std::vector<uint8_t> out(size_t(width) * height);
  if (count == 0) return out;
  bool allGrey = true;
  for (uint32_t i = 0; i < count; ++i)
    allGrey = allGrey && table[i].red == table[i].green && table[i].green == table[i].blue;

  if (allGrey) {
    // One channel: luma, with a look-up of the nearest entry per level.
    uint8_t nearest[256];
    // With grey entries the nearest one depends on brightness alone, so 256 searches made in
    // advance replace one per pixel.
    for (int v = 0; v < 256; ++v) nearest[v] = uint8_t(NearestEntry(table, count, v, v, v, false));
    // The two extra cells are a margin at either end. Pixel x keeps its error at x + 1, so the
    // neighbours of the first and last pixel can be written without a bounds test.
    std::vector<int> errNow(width + 2, 0), errNext(width + 2, 0);
    for (uint32_t y = 0; y < height; ++y) {
      const bool leftToRight = !dither || y % 2 == 0;
      // After the swap this buffer still holds the errors used up by an earlier row, so it is
      // cleared before anything is added.
      std::fill(errNext.begin(), errNext.end(), 0);
      for (uint32_t i = 0; i < width; ++i) {
        const uint32_t x = leftToRight ? i : width - 1 - i;
        const uint8_t* p = &bgra[(size_t(y) * width + x) * 4];
        int v = Luma(p[2], p[1], p[0]);
        // Errors are stored multiplied by 16 and scaled down on use. The clamp keeps v a valid
        // index into nearest.
        if (dither) v = std::clamp(v + errNow[x + 1] / 16, 0, 255);
        const uint8_t index = nearest[v];
        out[size_t(y) * width + x] = index;
        if (!dither) continue;
        // Red stands for all channels, as the entries are grey. In a black and white table, level
        // 100 becomes black with e = 100; the next pixel receives 700 / 16 = 43, so another 100
        // rises to 143 and becomes white.
        const int e = v - table[index].red;  // in sixteenths below
        // On rows that run right to left the weights are mirrored, so that 7/16 still goes to the
        // pixel visited next.
        const int ahead = leftToRight ? 1 : -1;
        errNow[x + 1 + ahead] += e * 7;
        errNext[x + 1 - ahead] += e * 3;
        errNext[x + 1] += e * 5;
        errNext[x + 1 + ahead] += e * 1;
      }
      std::swap(errNow, errNext);
    }
    return out;
  }

  NearestCache nearest(table, count);
  if (progress) progress->Start(height, 1);
  if (!dither) {
    for (uint32_t y = 0; y < height; ++y) {
      for (size_t i = size_t(y) * width; i < size_t(y + 1) * width; ++i) {
        const uint8_t* p = &bgra[i * 4];
        out[i] = nearest.Find(p[0], p[1], p[2]);
      }
      if (progress) progress->Tick(1);
    }
    if (progress) progress->Finish();
    return out;
  }

  // Floyd-Steinberg on three channels, serpentine, errors in sixteenths.
  std::vector<int> errNow(size_t(width + 2) * 3, 0), errNext(size_t(width + 2) * 3, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const bool leftToRight = y % 2 == 0;
    std::fill(errNext.begin(), errNext.end(), 0);
    for (uint32_t i = 0; i < width; ++i) {
      const uint32_t x = leftToRight ? i : width - 1 - i;
      const uint8_t* p = &bgra[(size_t(y) * width + x) * 4];
      int v[3];
      for (int c = 0; c < 3; ++c) v[c] = std::clamp(p[c] + errNow[(x + 1) * 3 + c] / 16, 0, 255);
      const uint32_t index = nearest.Find(v[0], v[1], v[2]);
      out[size_t(y) * width + x] = uint8_t(index);
      // Blue, green, red, to match the byte order of the pixel and of v.
      const int chosen[3] = {table[index].blue, table[index].green, table[index].red};
      const int ahead = leftToRight ? 1 : -1;
      for (int c = 0; c < 3; ++c) {
        // Measured from the clamped value, so whatever was cut off at 0 or 255 is dropped and does
        // not build up along the row.
        const int e = v[c] - chosen[c];
        errNow[(x + 1 + ahead) * 3 + c] += e * 7;
        errNext[(x + 1 - ahead) * 3 + c] += e * 3;
        errNext[(x + 1) * 3 + c] += e * 5;
        errNext[(x + 1 + ahead) * 3 + c] += e * 1;
      }
    }
    std::swap(errNow, errNext);
    if (progress) progress->Tick(1);
  }
  if (progress) progress->Finish();
  return out;
}

namespace {

// Swaps red and blue of every pixel of a BGR or BGRA image in place.
void SwapRedBlue(ImageBuffer& image) {
  // Kinds other than BGR and BGRA get size 0 and are left alone, so callers need not test the kind
  // first.
  const uint32_t size = image.pixelKind() == pixelkind::kBgr ? 3 : image.pixelKind() == pixelkind::kBgra ? 4 : 0;
  if (!size) return;
  for (uint32_t y = 0; y < image.height(); ++y) {
    uint8_t* p = image.Row(y);
    for (uint32_t x = 0; x < image.width(); ++x, p += size) std::swap(p[0], p[2]);
  }
}

// The pixels of source for target, taken over (source is left without
// pixels) when takeFrom is source, else copied.
ResultCode TakeOrCopy(const ImageBuffer& source, ImageBuffer* takeFrom, ImageBuffer& target) {
  // In this code takeFrom is either null or the source itself, so after this branch the source's
  // pixels can no longer be read. Callers finish what they need from them beforehand.
  if (takeFrom) {
    target.TakePixels(*takeFrom);
    target.record()->headerSize = 40;  // as Allocate sets them
    target.record()->planes = 1;
    return rc::kOk;
  }
  ResultCode r = target.Allocate(source.pixelKind(), source.width(), source.height());
  if (rc::IsFailure(r)) return r;
  for (uint32_t y = 0; y < source.height(); ++y) std::memcpy(target.Row(y), source.Row(y), source.rowBytes());
  return rc::kOk;
}

// Targets of kinds 3 to 6, row by row: a source of the target's kind is used
// as it is (red and blue swapped in place where asked), any other goes
// through one BGRA row at a time, its alpha flattened where the target has
// none. The same values as the whole-image conversion.
ResultCode ConvertRows(const ImageBuffer& source, ImageBuffer* takeFrom, ImageBuffer& target, uint32_t kind, bool swap,
                       bool flatten) {
  const uint32_t w = source.width(), h = source.height();
  // Same kind, so no pixel value has to be computed. On the other path below the source is merely
  // read and keeps its pixels, even when takeFrom was given.
  if (source.pixelKind() == kind) {
    ResultCode r = TakeOrCopy(source, takeFrom, target);
    if (rc::IsFailure(r) || !swap) return r;
    SwapRedBlue(target);
    return rc::kOk;
  }
  std::vector<uint8_t> row;
  // A failed row buffer is reported as a result code like the other failures here, not passed on
  // as an exception.
  try {
    row.resize(size_t(w) * 4);
  } catch (const std::bad_alloc&) {
    return err::kOutOfMemory;
  }
  ResultCode r = target.Allocate(kind, w, h);
  if (rc::IsFailure(r)) return r;
  const uint8_t* in = row.data();
  for (uint32_t y = 0; y < h; ++y) {
    ToBgraRow(source, y, row.data());
    if (flatten) FlattenAlpha(row.data(), row.size());
    uint8_t* out = target.Row(y);
    switch (kind) {
      case pixelkind::kGray8:
        for (uint32_t x = 0; x < w; ++x) out[x] = Luma(in[4 * x + 2], in[4 * x + 1], in[4 * x]);
        break;
      case pixelkind::kGrayAlpha:
        for (uint32_t x = 0; x < w; ++x)
          out[2 * x] = Luma(in[4 * x + 2], in[4 * x + 1], in[4 * x]), out[2 * x + 1] = in[4 * x + 3];
        break;
      case pixelkind::kBgr:
        for (uint32_t x = 0; x < w; ++x) {
          // The row is blue first; with swap, byte 2 is written first and the target becomes red
          // first.
          out[3 * x] = in[4 * x + (swap ? 2 : 0)];
          out[3 * x + 1] = in[4 * x + 1];
          out[3 * x + 2] = in[4 * x + (swap ? 0 : 2)];
        }
        break;
      default:
        for (uint32_t x = 0; x < w; ++x) {
          out[4 * x] = in[4 * x + (swap ? 2 : 0)];
          out[4 * x + 1] = in[4 * x + 1];
          out[4 * x + 2] = in[4 * x + (swap ? 0 : 2)];
          out[4 * x + 3] = in[4 * x + 3];
        }
        break;
    }
  }
  return rc::kOk;
}

// A bilevel source whose two colours are entries of the target's table: the
// mapping has no error to diffuse, so the bits are kept, inverted or all set
// to one entry. False (nothing done) when a colour is not in the table.
bool MapBilevelExactly(const ImageBuffer& source, ImageBuffer* takeFrom, ImageBuffer& target) {
  const HostImage& to = target.image();
  const uint32_t count = std::min<uint32_t>(to.coloursUsed, 2);
  // For each source bit value, the target entry with the same colour; -1 while none is found.
  int index[2] = {-1, -1};
  for (uint32_t bit = 0; bit < 2; ++bit) {
    uint8_t bgra[4];
    // The colour the whole-image conversion gives this bit.
    ColourEntry e = source.image().colourTable[bit];
    if (source.image().coloursUsed == 0) {
      const uint8_t v = bit ? 255 : 0;
      e = {v, v, v, 0};
    }
    bgra[0] = e.blue, bgra[1] = e.green, bgra[2] = e.red;
    for (uint32_t i = 0; i < count && index[bit] < 0; ++i)
      if (to.colourTable[i].blue == bgra[0] && to.colourTable[i].green == bgra[1] && to.colourTable[i].red == bgra[2])
        index[bit] = int(i);
    // Leaves before any pixels are taken or copied, so Convert can still use the source for the
    // general mapping.
    if (index[bit] < 0) return false;
  }
  const uint32_t w = source.width(), h = source.height();
  if (rc::IsFailure(TakeOrCopy(source, takeFrom, target))) return false;
  // Both bits already mean the right entries, so the pixels stay as they are.
  if (index[0] == 0 && index[1] == 1) return true;
  const uint32_t n = (w + 7) / 8;
  // Mask of the pixels in use in the last byte: a width of 10 takes 2 bytes and leaves 0xC0.
  const uint8_t last = w % 8 ? uint8_t(0xFF << (8 - w % 8)) : uint8_t(0xFF);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* p = target.Row(y);
    for (uint32_t i = 0; i < n; ++i)
      p[i] = index[0] == index[1] ? uint8_t(index[0] ? 0xFF : 0) : uint8_t(~p[i]);
    // Inverting or filling whole bytes also sets the unused bits after the last pixel; they are
    // cleared again here.
    p[n - 1] &= last;
  }
  return true;
}

// Checks the request, reads the operation codes, settles the order of red and blue, and then picks
// the cheapest route: row by row, bilevel bits kept, or the whole-image mapping through a table.
ResultCode Convert(const ImageBuffer& source, ImageBuffer* takeFrom, ImageBuffer& target, const OperationList& ops,
                   std::vector<std::string>* notes, DCallback* progress, bool redFirst = false) {
  if (!source.hasPixels()) return err::kNoPixels;
  const uint32_t kind = target.image().pixelKind;
  const uint32_t bits = BitsPerPixel(kind);
  // An unknown kind, or a bit count that does not fit the kind, is refused before either image is
  // touched.
  if (bits == 0 || target.image().bitCount != bits) return err::kCannotSaveType;

  bool mapToTable = false, swap = false, dither = false;
  // The codes are gathered into flags first, so their order in the list does not matter, except
  // that the last dither code decides and an argument of 0 turns dithering off.
  for (uint64_t i = 0; i < ops.count; ++i) {
    const OperationRecord& op = ops.elements[i];
    if (op.code == savecode::kMapToTable) {
      mapToTable = true;
    } else if (op.code == savecode::kSwapRedBlue) {
      swap = true;
    } else if (op.code == savecode::kDither) {
      dither = op.argument != 0;
    } else if (notes) {
      notes->push_back("follow-up operation " + std::to_string(op.code) +
                       " of the save preparation is not known; "
                       "skipped");
    }
  }

  // Applies only when the source may be altered, since putting blue first again is done in its own
  // memory.
  if (redFirst && takeFrom == &source) {
    // The page wants red first and has the source's kind: taken as it is.
    if (swap && source.pixelKind() == kind) return TakeOrCopy(source, takeFrom, target);
    // Every other conversion reads blue first.
    SwapRedBlue(*takeFrom);
  }
  const uint32_t w = source.width(), h = source.height();
  const bool flatten = kind != pixelkind::kBgra && kind != pixelkind::kGrayAlpha;
  if (kind != pixelkind::kBilevel && kind != pixelkind::kPalette8)
    return ConvertRows(source, takeFrom, target, kind, swap, flatten);
  // Tried before the general mapping because it needs no BGRA copy. A false result simply falls
  // through to that mapping.
  if (kind == pixelkind::kBilevel && mapToTable && source.pixelKind() == pixelkind::kBilevel &&
      MapBilevelExactly(source, takeFrom, target))
    return rc::kOk;
  std::vector<uint8_t> bgra = ToBgra(source);
  if (flatten) FlattenAlpha(bgra.data(), bgra.size());

  HostImage* rec = target.record();
  std::vector<uint8_t> indices;
  {
    uint32_t maxColours = kind == pixelkind::kBilevel ? 2 : 256;
    // The palette is built here when the module asked for no mapping or gave no colours. Otherwise
    // the table it left in the record is used as it stands.
    if (!mapToTable || rec->coloursUsed == 0) {
      if (kind == pixelkind::kBilevel) return err::kCannotSaveType;  // two entries are always given
      // Indexed types whose palette is the host's to choose: 4-bit (16) or 8-bit.
      const Property* type = FindProperty(target.properties(), savekey::kImageType);
      if (type && IntValue(*type) == 5) maxColours = 16;
      std::vector<ColourEntry> palette = BuildPalette(bgra, maxColours);
      // Clearing first leaves zeros, not old colours, behind a palette shorter than the table.
      std::memset(rec->colourTable, 0, sizeof rec->colourTable);
      std::copy(palette.begin(), palette.end(), rec->colourTable);
      rec->coloursUsed = uint32_t(palette.size());
    }
    // Capping the count keeps indices within what the target's pixels can hold, at most 1 for
    // bilevel and 255 for palette images.
    const uint32_t count = std::min<uint32_t>(rec->coloursUsed, maxColours);
    indices = MapToTable(bgra, w, h, rec->colourTable, count, dither, progress);
  }

  ResultCode r = target.Allocate(kind, w, h);
  if (rc::IsFailure(r)) return r;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* out = target.Row(y);
    const uint8_t* idx = indices.data() + size_t(y) * w;
    if (kind == pixelkind::kPalette8) {
      std::memcpy(out, idx, w);
      continue;
    }
    // Bits are set but not cleared, so this relies on Allocate handing out zeroed rows. A non-zero
    // index at x = 10 sets 0x20 in byte 1.
    for (uint32_t x = 0; x < w; ++x)
      if (idx[x]) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
  return rc::kOk;
}

}  // namespace

// Passes no image to take from, so the source keeps its pixels and they are copied or converted.
ResultCode ConvertForSave(const ImageBuffer& source, ImageBuffer& target, const OperationList& ops,
                          std::vector<std::string>* notes, DCallback* progress) {
  RegisterHostErrorTexts();
  return Convert(source, nullptr, target, ops, notes, progress);
}

// Passes the same image both as the source to read and as the one to take from; Convert compares
// the two addresses before it reorders red and blue in place.
ResultCode ConvertForSaveTakingSource(ImageBuffer& source, ImageBuffer& target, const OperationList& ops,
                                      std::vector<std::string>* notes, DCallback* progress, bool sourceRedFirst) {
  RegisterHostErrorTexts();
  return Convert(source, &source, target, ops, notes, progress, sourceRedFirst);
}

// Has to stay in step with Convert: true must mean that no pixel is read or changed there. Bilevel
// and palette targets are refused because their pixels may be remapped, and so is a list with any
// code but the red and blue swap.
bool TakesSourceAsIs(const ImageBuffer& source, const ImageBuffer& target, const OperationList& ops,
                     bool sourceRedFirst) {
  const uint32_t kind = target.image().pixelKind;
  if (!source.hasPixels() || source.pixelKind() != kind || target.image().bitCount != BitsPerPixel(kind)) return false;
  if (kind != pixelkind::kGray8 && kind != pixelkind::kGrayAlpha && kind != pixelkind::kBgr && kind != pixelkind::kBgra)
    return false;
  bool swap = false;
  for (uint64_t i = 0; i < ops.count; ++i) {
    if (ops.elements[i].code != savecode::kSwapRedBlue) return false;
    swap = true;
  }
  const bool colour = kind == pixelkind::kBgr || kind == pixelkind::kBgra;
  // Colour pixels fit when the wanted order equals the present one: red first with a swap asked,
  // or blue first without. A grey source marked red first is answered with false.
  return colour ? swap == sourceRedFirst : !sourceRedFirst;
}

// A null datum, an image without pixels and a cursor past the last row all give the same end
// result. The caller's buffer must have room for the row's bytes.
int32_t SupplyRow(uint8_t* row, uint64_t data) {
  auto* cursor = reinterpret_cast<RowCursor*>(data);
  if (!cursor || !cursor->image || !cursor->image->hasPixels() || cursor->next >= cursor->image->height())
    return int32_t(err::kNoMoreRows);
  // The wait comes before the copy and before the cursor moves, so a failed wait is returned as it
  // is and leaves the cursor on the same row.
  if (cursor->gate) {
    const int32_t r = cursor->gate->WaitFor(cursor->next);
    if (r < 0) return r;
  }
  const ImageBuffer& image = *cursor->image;
  // Rounded up to whole bytes: 10 pixels take 2 bytes at 1 bit and 30 at 24 bits. The copy is also
  // limited to rowBytes, so it stays inside the image's row.
  const uint64_t bytes = (uint64_t(image.image().bitCount) * image.width() + 7) / 8;
  std::memcpy(row, image.Row(cursor->next++), std::min<uint64_t>(bytes, image.rowBytes()));
  return 0;
}

}  // namespace host
