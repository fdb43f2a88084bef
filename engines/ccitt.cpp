// Fax engine (DSCCITTCodec): ITU-T T.4 one- and two-dimensional coding and
// T.6 coding, as TIFF compressions 2, 3, 4 and 32771 use them.
//
// Format quirks handled here:
// - Compression 2 rows start on a byte, 32771 rows on a 16-bit word, both
//   counted from the start of the strip; neither has EOL codes.
// - T.4 with EOL codes: writers put an EOL before every row (TIFF files end
//   without RTC), or after every row, or both at the start and as RTC. A row
//   is complete at the EOL that follows it; a row with no EOL after it goes
//   straight on into the next one. Zero fill bits may come before any EOL
//   (T4Options bit 2 asks for them, files without the bit have them too).
//   In two-dimensional coding a tag bit follows each EOL: 1 for a
//   one-dimensional row next, 0 for a two-dimensional one.
// - Two EOLs in a row (RTC in T.4, EOFB in T.6) end the data.
// - A two-dimensional row with no row above it in the strip is coded against
//   an all-white reference row (T.6 does so by rule, T.4 files do it too).
// - Damaged data: with EOL codes the rest of the row stays white and the
//   engine skips to the next EOL, where the next row starts; without them the
//   row's rest stays white and decoding stops (kCorrupt). A row that ends
//   early at an EOL is white to its end.
// - Uncompressed mode (T.4 Annex, entered by 000000001111 in one-dimensional
//   rows and 0000001111 in two-dimensional ones) is decoded when the mode
//   flags allow it; the encoder does not use it.
//
// Decoding: a 64-bit bit buffer, codes looked up 9 bits at a time (a second
// table of 4 bits for the longer codes), rows as lists of changing elements;
// black runs are written as whole bytes between partial end bytes. The
// engine stops after any code when the input runs out, so pieces of any size
// decode to the same rows.
// Encoding: the changing elements of a row are found 64 bits at a time,
// the codes are gathered in a 64-bit buffer and bytes go out of a row buffer
// as the caller's output buffer takes them.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/codec_library.h"
#include "platform/runtime.h"

namespace {

struct RunCode {
  uint16_t run;
  uint8_t bits;
  uint16_t code;
};
enum class ModeKind : uint8_t { kPass, kHorizontal, kV0, kVR1, kVR2, kVR3, kVL1, kVL2, kVL3, kExtension2D };
struct ModeCode {
  ModeKind mode;
  uint8_t bits;
  uint8_t code;
};

#include "ccitt_codes.inc"

// Look-up entry kinds.
enum : uint8_t {
  kInvalid = 0,
  kTerminating,  // run 0..63: the run is complete
  kMakeup,       // run 64..2560: a further code follows
  kEol,
  kExtension,    // value: the 3 bits after the extension prefix
  kSecond,       // value: offset of a second-level table (4 more bits)
  kPass,
  kHorizontal,
  kVertical,     // value: offset + 3
};

struct Entry {
  uint16_t value;
  uint8_t bits;
  uint8_t kind;
};

// Run tables: 9 bits first, then 4 more for codes of 10 to 13 bits.
struct RunTable {
  Entry first[512] = {};
  Entry second[64 * 16] = {};
  uint32_t seconds = 0;
};

struct Tables {
  RunTable white, black;
  Entry mode[128];  // 7 bits
  // Encoding: code and length per run 0..63 and per make-up 64..2560 / 64.
  uint16_t termCode[2][64];
  uint8_t termBits[2][64];
  uint16_t makeupCode[2][41];
  uint8_t makeupBits[2][41];
  // Runs 0..2560 as one code (make-up and terminating code together, at
  // most 13 + 12 bits): code << 5 | length.
  uint32_t runCode[2][2561];
  uint8_t modeBits[10];
  uint8_t modeCode[10];
};

void Put(RunTable& t, uint32_t code, uint32_t bits, Entry e) {
  e.bits = uint8_t(bits);
  if (bits <= 9) {
    const uint32_t base = code << (9 - bits);
    for (uint32_t i = 0; i < (1u << (9 - bits)); ++i) t.first[base + i] = e;
    return;
  }
  const uint32_t prefix = code >> (bits - 9);
  Entry& f = t.first[prefix];
  if (f.kind != kSecond) {
    f.kind = kSecond;
    f.value = uint16_t(t.seconds++ * 16);
    f.bits = 9;
  }
  const uint32_t rest = code & ((1u << (bits - 9)) - 1);
  const uint32_t base = rest << (13 - bits);
  for (uint32_t i = 0; i < (1u << (13 - bits)); ++i) t.second[f.value + base + i] = e;
}

void FillRunTable(RunTable& t, const RunCode* codes, size_t n) {
  t = RunTable{};
  for (size_t i = 0; i < n; ++i)
    Put(t, codes[i].code, codes[i].bits,
        Entry{codes[i].run, 0, uint8_t(codes[i].run < 64 ? kTerminating : kMakeup)});
  Put(t, kEolCode, kEolBits, Entry{0, 0, kEol});
  // One-dimensional extension codes 000000001xxx (T.4 Table 4).
  for (uint32_t x = 0; x < 8; ++x) Put(t, 0x008 | x, 12, Entry{uint16_t(x), 0, kExtension});
}

Tables BuildTables() {
  Tables t;
  FillRunTable(t.white, kWhiteCodes, sizeof kWhiteCodes / sizeof kWhiteCodes[0]);
  FillRunTable(t.black, kBlackCodes, sizeof kBlackCodes / sizeof kBlackCodes[0]);
  std::memset(t.mode, 0, sizeof t.mode);
  for (const ModeCode& m : kModeCodes) {
    Entry e{0, m.bits, kInvalid};
    switch (m.mode) {
      case ModeKind::kPass: e.kind = kPass; break;
      case ModeKind::kHorizontal: e.kind = kHorizontal; break;
      case ModeKind::kV0: e = {3, m.bits, kVertical}; break;
      case ModeKind::kVR1: e = {4, m.bits, kVertical}; break;
      case ModeKind::kVR2: e = {5, m.bits, kVertical}; break;
      case ModeKind::kVR3: e = {6, m.bits, kVertical}; break;
      case ModeKind::kVL1: e = {2, m.bits, kVertical}; break;
      case ModeKind::kVL2: e = {1, m.bits, kVertical}; break;
      case ModeKind::kVL3: e = {0, m.bits, kVertical}; break;
      case ModeKind::kExtension2D: e.kind = kExtension; break;
    }
    const uint32_t base = uint32_t(m.code) << (7 - m.bits);
    for (uint32_t i = 0; i < (1u << (7 - m.bits)); ++i) t.mode[base + i] = e;
    t.modeBits[int(m.mode)] = m.bits;
    t.modeCode[int(m.mode)] = m.code;
  }
  // 0000000: an EOL (or fill before one); told apart by the caller.
  t.mode[0] = Entry{0, 7, kEol};
  for (int colour = 0; colour < 2; ++colour) {
    const RunCode* codes = colour ? kBlackCodes : kWhiteCodes;
    for (size_t i = 0; i < 104; ++i) {
      const RunCode& c = codes[i];
      if (c.run < 64) {
        t.termCode[colour][c.run] = c.code;
        t.termBits[colour][c.run] = c.bits;
      } else {
        t.makeupCode[colour][c.run / 64] = c.code;
        t.makeupBits[colour][c.run / 64] = c.bits;
      }
    }
    for (uint32_t run = 0; run <= 2560; ++run) {
      uint32_t code = t.termCode[colour][run % 64], bits = t.termBits[colour][run % 64];
      if (run >= 64) {
        code |= uint32_t(t.makeupCode[colour][run / 64]) << bits;
        bits += t.makeupBits[colour][run / 64];
      }
      t.runCode[colour][run] = code << 5 | bits;
    }
  }
  return t;
}

const Tables& GetTables() {
  static const Tables tables = BuildTables();
  return tables;
}

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Sets the bits of pixels [from, to) in a row (most significant bit first).
inline void SetBlack(uint8_t* row, uint32_t from, uint32_t to) {
  if (from >= to) return;
  uint32_t fb = from >> 3, lb = (to - 1) >> 3;
  uint8_t first = uint8_t(0xFF >> (from & 7));
  uint8_t last = uint8_t(0xFF << (7 - ((to - 1) & 7)));
  if (fb == lb) {
    row[fb] |= first & last;
    return;
  }
  row[fb] |= first;
  if (lb > fb + 1) std::memset(row + fb + 1, 0xFF, lb - fb - 1);
  row[lb] |= last;
}

enum Phase : uint8_t {
  kRowStart,    // before a row: alignment, EOLs, RTC/EOFB
  kRowBody,     // codes of the row
  kRowEnd,      // the row has its pixels; T.4 with EOLs: the EOL after it
  kTagBit,      // an EOL was read; its tag bit follows
  kResync,      // damaged row: skipping to the next EOL
  kDone,        // RTC or EOFB seen
  kStopped,     // damaged, no way to go on
};

enum Step : uint8_t { kCode, kHorizontal1, kHorizontal2, kUncompressed };

struct State {
  const Tables* tables = nullptr;
  uint32_t width = 0, rows = 0;
  bool sized = false;
  // Changing elements: the row being coded and the reference row above it.
  int32_t* cur = nullptr;
  int32_t* ref = nullptr;
  uint32_t curCap = 0, refCap = 0;
  uint32_t nCur = 0, nRef = 0;

  // Bit buffer: nbits valid bits at the top of acc.
  uint64_t acc = 0;
  uint32_t nbits = 0;
  uint64_t bytesTaken = 0;  // since PreDecode, for the alignment of rows

  // Decoding.
  Phase phase = kRowStart;
  Step step = kCode;
  bool twoD = false;      // the row in progress
  bool nextTwoD = false;  // from the tag bit of the last EOL
  bool tagForRow = false; // a kTagBit that leads into a row body (not ends one)
  uint32_t eolRun = 0;    // EOLs since the last row body
  uint32_t chunkRows = 0; // rows started since PreDecode
  int32_t a0 = -1;
  uint32_t colour = 0;
  uint32_t bi = 0;
  uint32_t run = 0;       // make-up codes so far
  int32_t a1 = 0;         // horizontal mode: end of the first run
  uint8_t* rowBase = nullptr;
  uint32_t rowPixelsLimit = 0;
  uint32_t reported = 0;

  // Encoding.
  uint8_t* pending = nullptr;  // coded bytes of the current row not yet handed out
  uint64_t pendingCap = 0;
  uint64_t pendingLen = 0, pendingPos = 0;
  uint64_t outAcc = 0;
  uint32_t outBits = 0;
  uint64_t bytesOut = 0;  // since PreEncode
  uint32_t rowsCoded = 0;
  uint32_t kCounter = 0;
  bool rowCoded = false;

  ~State() {
    MKfree(cur);
    MKfree(ref);
    MKfree(pending);
  }
};

constexpr uint32_t kKFactor = 4;
// Entries past a row's changes: the row width, so that b1 and b2 exist.
constexpr uint32_t kSentinels = 5;
constexpr uint32_t kSlack = kSentinels + 3;  // two-dimensional rows between one-dimensional ones (T.4)

bool Grow(int32_t** list, uint32_t* cap, uint32_t need, uint32_t width) {
  if (need <= *cap) return true;
  uint64_t n = uint64_t(*cap) * 2;
  if (n < need) n = need;
  if (n < 64) n = 64;
  const uint64_t maxEntries = uint64_t(width) + 16;
  if (n > maxEntries) n = maxEntries;
  if (n < need) return false;
  void* p = *list ? MKreallocI(*list, n * sizeof(int32_t), 0) : MKallocI(n * sizeof(int32_t), 255);
  if (!p) return false;
  *list = static_cast<int32_t*>(p);
  *cap = uint32_t(n);
  return true;
}

}  // namespace

DSCCITTCodec::DSCCITTCodec()
    : modeFlags(0), pixelsProduced(0), inputBits(0), inputBytes(0), input(nullptr), inputLength(0), outputBits(0),
      outputBytes(0), output(nullptr), outputLength(0), state_(nullptr) {
  void* block = MKallocI(sizeof(State), 255);
  if (block) state_ = new (block) State();
}

DSCCITTCodec::~DSCCITTCodec() {
  if (State* s = static_cast<State*>(state_)) {
    s->~State();
    MKfree(s);
  }
}

int DSCCITTCodec::SetSize(uint32_t width, uint32_t rows) {
  State* s = static_cast<State*>(state_);
  if (!s) return -1;
  s->sized = false;
  if (width == 0 || width > 0x7FFFFF00u) return -1;
  s->width = width;
  s->rows = rows;
  s->tables = &GetTables();
  // Room for every change of a row up to 2^20 pixels, which the fast path
  // needs; wider rows start smaller and the lists grow with their changes.
  const uint32_t start = width <= (1u << 20) ? width + 16 : 4096;
  if (!Grow(&s->cur, &s->curCap, start, width) || !Grow(&s->ref, &s->refCap, start, width)) return -1;
  s->sized = true;
  return 0;
}

int DSCCITTCodec::DataEnded() {
  State* s = static_cast<State*>(state_);
  pixelsProduced = 0;
  if (!s || !s->sized || !(s->phase == kRowEnd || (s->phase == kTagBit && !s->tagForRow))) return kNeedsInput;
  s->phase = kRowStart;
  s->reported = 0;
  const uint64_t next = uint64_t(outputBytes) + (uint64_t(s->width) + 7) / 8;
  outputBytes = uint32_t(next < outputLength ? next : outputLength);
  return kRowComplete;
}

namespace {

// Decoder: one object per call of Decode, over the engine's members.
class Decoder {
 public:
  Decoder(DSCCITTCodec& e, State& s) : e_(e), s_(s), t_(*s.tables) {
    in_ = e.input ? e.input + e.inputBytes : nullptr;
    end_ = e.input && e.inputBytes <= e.inputLength ? e.input + e.inputLength : in_;
    w_ = int32_t(s.width);
    eol_ = (e.modeFlags & DSCCITTCodec::kEolCodes) != 0;
  }
  ~Decoder() {
    if (e_.input) e_.inputBytes = uint32_t(in_ - e_.input);
  }

  int Run();

 private:
  void Refill() {
    if (end_ - in_ >= 8) {
      const uint64_t w = LoadBigEndian64(in_);
      s_.acc |= w >> s_.nbits;
      const uint32_t take = (63 - s_.nbits) >> 3;
      in_ += take;
      s_.bytesTaken += take;
      s_.nbits += take * 8;
      return;
    }
    while (s_.nbits <= 56 && in_ < end_) {
      s_.acc |= uint64_t(*in_++) << (56 - s_.nbits);
      s_.nbits += 8;
      ++s_.bytesTaken;
    }
  }
  // At least n bits (n <= 57) in the buffer, or false when the input ends first.
  bool Have(uint32_t n) {
    if (s_.nbits < n) Refill();
    return s_.nbits >= n;
  }
  uint32_t Peek(uint32_t n) const { return uint32_t(s_.acc >> (64 - n)); }
  void Drop(uint32_t n) {
    s_.acc <<= n;
    s_.nbits -= n;
  }

  // Looks up a run code; false when more input is needed to tell.
  bool LookUpRun(const RunTable& t, Entry* out) {
    Have(13);
    Entry e = t.first[Peek(9)];
    if (e.kind == kSecond) e = t.second[e.value + (Peek(13) & 15)];
    if (e.bits > s_.nbits || (e.kind == kInvalid && s_.nbits < 13)) return false;
    *out = e;
    return true;
  }

  // Appends a changing element. Runs of length 0 stay in the list as two
  // elements at one place: b1 and b2 are found among them as the writers of
  // such rows found them.
  bool Change(int32_t at) {
    if (at >= w_) return true;
    if (s_.nCur + kSlack > s_.curCap && !Grow(&s_.cur, &s_.curCap, s_.nCur + kSlack, s_.width)) return false;
    s_.cur[s_.nCur++] = at;
    return true;
  }

  void Paint(int32_t from, int32_t to) {
    if (from < 0) from = 0;
    if (to > int32_t(s_.rowPixelsLimit)) to = int32_t(s_.rowPixelsLimit);
    if (from < to) SetBlack(s_.rowBase, uint32_t(from), uint32_t(to));
  }

  // A run of the current colour from a0 to `to`, then the colour changes.
  bool RunTo(int32_t to) {
    if (s_.colour) Paint(s_.a0, to);
    if (!Change(to)) return false;
    s_.a0 = to;
    s_.colour ^= 1;
    return true;
  }

  // b1: the first changing element of the reference row right of a0 with
  // the colour opposite to a0's (elements at even places turn to black).
  void FindB1() {
    while (s_.ref[s_.bi] <= s_.a0 && s_.ref[s_.bi] < w_) s_.bi += 2;
  }

  void StartRow();
  void FinishRowLists();
  int RowDone();
  int Damaged();
  // Looks for an EOL at the current position: 1 found (consumed), 0 not an
  // EOL (nothing consumed), -1 more input needed. Zero fill before it is skipped.
  int TryEol();
  bool AlignRowStart();
  int Body();
  bool FastCodes();
  int Uncompressed();

  DSCCITTCodec& e_;
  State& s_;
  const Tables& t_;
  const uint8_t* in_;
  const uint8_t* end_;
  int32_t w_;
  bool eol_;
};

void Decoder::StartRow() {
  s_.rowBase = e_.output ? e_.output + e_.outputBytes : nullptr;
  const uint64_t room = e_.output && e_.outputBytes < e_.outputLength ? e_.outputLength - e_.outputBytes : 0;
  const uint64_t rowBytes = (uint64_t(s_.width) + 7) / 8;
  const uint64_t clear = room < rowBytes ? room : rowBytes;
  if (clear) std::memset(s_.rowBase, 0, clear);
  s_.rowPixelsLimit = uint32_t(clear * 8 < s_.width ? clear * 8 : s_.width);
  s_.phase = kRowBody;
  s_.step = kCode;
  s_.a0 = -1;
  s_.colour = 0;
  s_.bi = 0;
  s_.run = 0;
  s_.nCur = 0;
  s_.eolRun = 0;
  ++s_.chunkRows;
  s_.twoD = s_.nextTwoD;
  if (!(e_.modeFlags & DSCCITTCodec::kTwoDimensional)) s_.twoD = false;
  if (!(e_.modeFlags & DSCCITTCodec::kEolCodes) && (e_.modeFlags & DSCCITTCodec::kTwoDimensional)) s_.twoD = true;
  if (!(e_.modeFlags & DSCCITTCodec::kOneDimensional) && (e_.modeFlags & DSCCITTCodec::kTwoDimensional))
    s_.twoD = true;
}

// The row's list becomes the reference of the next row.
void Decoder::FinishRowLists() {
  // Pixels past a damaged row's last run are white.
  if (s_.nCur & 1) Change(s_.a0 < 0 ? 0 : s_.a0);
  int32_t* t = s_.ref;
  s_.ref = s_.cur;
  s_.cur = t;
  uint32_t c = s_.refCap;
  s_.refCap = s_.curCap;
  s_.curCap = c;
  s_.nRef = s_.nCur;
  // Room for the sentinels was kept by Change.
  if (s_.nRef + kSentinels > s_.refCap) s_.nRef = s_.refCap - kSentinels;
  for (uint32_t i = 0; i < kSentinels; ++i) s_.ref[s_.nRef + i] = w_;
  s_.nCur = 0;
}

int Decoder::RowDone() {
  FinishRowLists();
  if (eol_) {
    s_.phase = kRowEnd;
    return 0;  // go on: the EOL after the row
  }
  s_.phase = kRowStart;
  return DSCCITTCodec::kRowComplete;
}

int Decoder::Damaged() {
  if (eol_) {
    s_.phase = kResync;
    return 0;
  }
  FinishRowLists();
  s_.phase = kStopped;
  return DSCCITTCodec::kCorrupt;
}

int Decoder::TryEol() {
  for (;;) {
    if (!Have(12)) {
      // Fewer than 12 bits: a 1 among the first of them rules an EOL out.
      if (s_.nbits && (s_.acc >> (64 - s_.nbits)) != 0) {
        const uint32_t lz = uint32_t(__builtin_clzll(s_.acc));
        if (lz < 11) return 0;
      }
      return -1;
    }
    const uint32_t p = Peek(12);
    if (p == kEolCode) {
      Drop(12);
      return 1;
    }
    if (p != 0) return 0;
    // Twelve zeros or more: fill. Keep eleven of them for the EOL.
    uint32_t lz = s_.acc ? uint32_t(__builtin_clzll(s_.acc)) : 64;
    if (lz > s_.nbits) lz = s_.nbits;
    Drop(lz - 11);
  }
}

bool Decoder::AlignRowStart() {
  if (eol_ || !(e_.modeFlags & (DSCCITTCodec::kByteAligned | DSCCITTCodec::kWordAligned))) return true;
  const uint64_t bitPos = s_.bytesTaken * 8 - s_.nbits;
  const uint32_t unit = (e_.modeFlags & DSCCITTCodec::kWordAligned) ? 16 : 8;
  const uint32_t skip = uint32_t((unit - bitPos % unit) % unit);
  if (!skip) return true;
  if (!Have(skip)) return false;
  Drop(skip);
  return true;
}

int Decoder::Uncompressed() {
  // T.4 uncompressed mode: z zeros then a 1. z <= 4: z white pixels and a
  // black one; z == 5: five white pixels; 6 <= z <= 10: z - 6 white pixels,
  // then a tag bit with the colour of the next run, and back to coding.
  if (!Have(12)) {
    if (!s_.nbits || (s_.acc >> (64 - s_.nbits)) == 0) return -1;
  }
  const uint32_t lz = s_.acc ? uint32_t(__builtin_clzll(s_.acc)) : 64;
  if (lz >= s_.nbits) return -1;
  const int32_t from = s_.a0 < 0 ? 0 : s_.a0;
  if (lz <= 5) {
    const int32_t whites = int32_t(lz);
    const int32_t total = lz == 5 ? 5 : whites + 1;
    if (from + total > w_) return 1;
    Drop(lz + 1);
    // White pixels: a change to white if the colour was black.
    if (s_.colour && !RunTo(from)) return 1;
    if (s_.a0 < from) s_.a0 = from;
    if (lz < 5) {
      // a0 is white here; the black pixel.
      if (!RunTo(from + whites)) return 1;
      Paint(from + whites, from + whites + 1);
      if (!Change(from + whites + 1)) return 1;
      s_.colour = 0;
    }
    s_.a0 = from + total;
    return 0;
  }
  if (lz <= 10) {
    if (s_.nbits < lz + 2) return -1;
    const int32_t whites = int32_t(lz) - 6;
    if (from + whites > w_) return 1;
    Drop(lz + 1);
    const uint32_t tag = Peek(1);
    Drop(1);
    if (s_.colour && !RunTo(from)) return 1;
    s_.a0 = from + whites;
    // The next run's colour; the pixels at a0 on take it.
    if (tag != s_.colour) {
      if (!Change(s_.a0)) return 1;
      s_.colour = tag;
    }
    s_.step = kCode;
    s_.run = 0;
    // a0 now lies on a real pixel boundary; b1 is found from it.
    if (s_.twoD) {
      s_.bi = s_.colour;
      FindB1();
    }
    return 0;
  }
  return 1;  // 11 zeros or more inside uncompressed data
}

// Decodes codes of the row body; returns a Decode result, or 0 when the
// row's pixels are complete (RowDone decides what follows).
// The common codes of a row while the piece has bytes to spare, with the
// decoder's state in locals (the row's byte stores could alias the state
// otherwise): vertical, pass and horizontal modes and 1-D runs. Any other
// code, or damage, is left where it starts for the resumable path. True when
// the row's pixels are complete.
bool Decoder::FastCodes() {
  if (s_.curCap < s_.width + kSlack) return false;  // the list must hold a whole row without growing
  uint64_t acc = s_.acc;
  uint32_t nbits = s_.nbits;
  const uint8_t* in = in_;
  const uint8_t* const safeEnd = end_ - 16;
  int32_t a0 = s_.a0;
  uint32_t colour = s_.colour;
  uint32_t bi = s_.bi;
  uint32_t nCur = s_.nCur;
  int32_t* const cur = s_.cur;
  const int32_t* const ref = s_.ref;
  uint8_t* const row = s_.rowBase;
  const int32_t limit = int32_t(s_.rowPixelsLimit);
  const int32_t w = w_;
  const bool twoD = s_.twoD;
  const Entry* const mode = t_.mode;
  bool done = false;
  // Zero-length runs add changes without moving on: the list is bounded here.
  const uint32_t listLimit = s_.curCap - kSlack;

  auto refill = [&]() {
    const uint64_t word = LoadBigEndian64(in);
    acc |= word >> nbits;
    const uint32_t take = (63 - nbits) >> 3;
    in += take;
    nbits += take * 8;
  };
  const uint32_t rowBytes = uint32_t((uint64_t(limit) + 7) / 8);
  // Last byte at which a 64-bit word of the row starts (-1: none).
  const int64_t lastWord = int64_t(rowBytes) - 8;
  // Pixels [from, to) of the row black; runs within one 64-bit word of the
  // row are one load and one store.
  auto paint = [&](int32_t from, int32_t to) {
    if (from < 0) from = 0;
    if (to > limit) to = limit;
    if (from >= to) return;
    const uint32_t fb = uint32_t(from) >> 3;
    const uint32_t end = uint32_t(to) - fb * 8;  // 1..; past the word when over 64
    if (end <= 64 && int64_t(fb) <= lastWord) {
      uint64_t v;
      std::memcpy(&v, row + fb, 8);
      const uint64_t bits = (~uint64_t(0) >> (from & 7)) & (~uint64_t(0) << (64 - end));
      v |= __builtin_bswap64(bits);
      std::memcpy(row + fb, &v, 8);
      return;
    }
    SetBlack(row, uint32_t(from), uint32_t(to));
  };
  // One run of make-up codes and a terminating code; false (nothing kept)
  // when a code is not a run code or the run leaves the row.
  auto readRun = [&](const RunTable& t, int32_t from, int32_t* to) {
    uint32_t run = 0;
    for (;;) {
      if (nbits < 16) {
        if (in > safeEnd) return false;
        refill();
      }
      Entry e = t.first[acc >> 55];
      if (e.kind == kSecond) e = t.second[e.value + ((acc >> 51) & 15)];
      if (e.kind == kTerminating) {
        acc <<= e.bits;
        nbits -= e.bits;
        run += e.value;
        break;
      }
      if (e.kind != kMakeup) return false;
      acc <<= e.bits;
      nbits -= e.bits;
      run += e.value;
      if (run > uint32_t(w)) return false;
    }
    const int64_t end = int64_t(from) + run;
    if (end > w) return false;
    *to = int32_t(end);
    return true;
  };

  // The input is looked at only when the bit buffer runs low: codes of the
  // modes take at most 7 bits, the runs look again before each code.
  while (nCur < listLimit) {
    if (nbits < 32) {
      if (in > safeEnd) break;
      refill();
    }
    if (twoD) {
      const Entry m = mode[acc >> 57];
      if (m.kind == kVertical) {
        const int32_t a1 = ref[bi] + int32_t(m.value) - 3;
        if (a1 < (a0 < 0 ? 0 : a0) || a1 > w) break;
        acc <<= m.bits;
        nbits -= m.bits;
        if (colour) paint(a0, a1);
        if (a1 < w) cur[nCur++] = a1;
        colour ^= 1;
        a0 = a1;
        if (a0 >= w) {
          done = true;
          break;
        }
        if (m.value < 3 && bi > 0)
          --bi;
        else
          ++bi;
        while (ref[bi] <= a0 && ref[bi] < w) bi += 2;
        continue;
      }
      if (m.kind == kPass) {
        acc <<= m.bits;
        nbits -= m.bits;
        const int32_t b2 = ref[bi + 1];
        if (colour) paint(a0, b2);
        a0 = b2;
        if (a0 >= w) {
          done = true;
          break;
        }
        bi += 2;
        while (ref[bi] <= a0 && ref[bi] < w) bi += 2;
        continue;
      }
      if (m.kind != kHorizontal) break;
      // Both runs, or neither.
      const uint64_t accBefore = acc;
      const uint32_t nbitsBefore = nbits;
      const uint8_t* inBefore = in;
      acc <<= m.bits;
      nbits -= m.bits;
      const int32_t from = a0 < 0 ? 0 : a0;
      int32_t a1, a2;
      if (!readRun(colour ? t_.black : t_.white, from, &a1) || !readRun(colour ? t_.white : t_.black, a1, &a2)) {
        acc = accBefore;
        nbits = nbitsBefore;
        in = inBefore;
        break;
      }
      if (colour)
        paint(from, a1);
      else
        paint(a1, a2);
      if (a1 < w) cur[nCur++] = a1;
      if (a2 < w) cur[nCur++] = a2;
      a0 = a2;
      if (a0 >= w) {
        done = true;
        break;
      }
      while (ref[bi] <= a0 && ref[bi] < w) bi += 2;
      continue;
    }
    // One-dimensional rows: a white run, then a black one.
    int32_t to;
    if (colour == 0) {
      const uint64_t accBefore = acc;
      const uint32_t nbitsBefore = nbits;
      const uint8_t* inBefore = in;
      if (!readRun(t_.white, a0 < 0 ? 0 : a0, &to)) {
        acc = accBefore;
        nbits = nbitsBefore;
        in = inBefore;
        break;
      }
      if (to < w) cur[nCur++] = to;
      colour = 1;
      a0 = to;
      if (a0 >= w) {
        done = true;
        break;
      }
    }
    const uint64_t accBefore = acc;
    const uint32_t nbitsBefore = nbits;
    const uint8_t* inBefore = in;
    const int32_t from = a0 < 0 ? 0 : a0;
    if (!readRun(t_.black, from, &to)) {
      acc = accBefore;
      nbits = nbitsBefore;
      in = inBefore;
      break;
    }
    paint(from, to);
    if (to < w) cur[nCur++] = to;
    colour = 0;
    a0 = to;
    if (a0 >= w) {
      done = true;
      break;
    }
  }
  s_.acc = acc;
  s_.nbits = nbits;
  s_.bytesTaken += uint64_t(in - in_);
  in_ = in;
  s_.a0 = a0;
  s_.colour = colour;
  s_.bi = bi;
  s_.nCur = nCur;
  return done;
}

int Decoder::Body() {
  const uint32_t flags = e_.modeFlags;
  for (;;) {
    // Not between a make-up code and its terminating code (s_.run).
    if (s_.step == kCode && s_.run == 0 && end_ - in_ >= 32 && s_.rowBase) {
      if (FastCodes()) return RowDone();
    }
    if (s_.step == kUncompressed) {
      const int u = Uncompressed();
      if (u < 0) return DSCCITTCodec::kNeedsInput;
      if (u > 0) return Damaged();
      if (s_.a0 >= w_ && s_.step == kUncompressed) return RowDone();
      if (s_.a0 >= w_) return RowDone();
      continue;
    }
    if (!s_.twoD || s_.step != kCode) {
      // One-dimensional runs (also the two runs of horizontal mode).
      const RunTable& table = s_.colour ? t_.black : t_.white;
      Entry e;
      if (!LookUpRun(table, &e)) return DSCCITTCodec::kNeedsInput;
      if (e.kind == kMakeup || e.kind == kTerminating) {
        Drop(e.bits);
        s_.run += e.value;
        if (e.kind == kMakeup) {
          if (s_.run > uint32_t(w_)) return Damaged();
          continue;
        }
        const int32_t from = s_.a0 < 0 ? 0 : s_.a0;
        const int64_t to = int64_t(from) + s_.run;
        s_.run = 0;
        if (to > w_) return Damaged();
        if (s_.step == kHorizontal1) {
          if (!RunTo(int32_t(to))) return Damaged();
          s_.step = kHorizontal2;
          continue;
        }
        if (!RunTo(int32_t(to))) return Damaged();
        if (s_.step == kHorizontal2) {
          // Horizontal mode leaves a0 with the colour it started with.
          s_.step = kCode;
          if (s_.a0 >= w_) return RowDone();
          FindB1();
          continue;
        }
        if (s_.a0 >= w_) return RowDone();
        continue;
      }
      if (e.kind == kEol) {
        if (s_.step != kCode || s_.run) return Damaged();
        if (!eol_) {
          Drop(e.bits);
          // An EOL before a row of data without EOL codes: skipped.
          if (s_.a0 < 0) continue;
        }
        // The row ends early, white to its end (RowDone keeps the lists
        // right). With EOL codes this EOL is the one after the row.
        if (s_.a0 < 0) s_.a0 = 0;
        return RowDone();
      }
      if (e.kind == kExtension && e.value == 7 && (flags & DSCCITTCodec::kUncompressedMode) && s_.step == kCode &&
          s_.run == 0) {
        Drop(e.bits);
        s_.step = kUncompressed;
        continue;
      }
      return Damaged();
    }
    // Two-dimensional mode codes.
    if (!Have(7) && s_.nbits == 0) return DSCCITTCodec::kNeedsInput;
    const Entry m = t_.mode[Peek(7)];
    if (m.bits > s_.nbits) return DSCCITTCodec::kNeedsInput;
    switch (m.kind) {
      case kVertical: {
        Drop(m.bits);
        const int32_t a1 = s_.ref[s_.bi] + int32_t(m.value) - 3;
        if (a1 < (s_.a0 < 0 ? 0 : s_.a0) || a1 > w_) return Damaged();
        if (!RunTo(a1)) return Damaged();
        if (s_.a0 >= w_) return RowDone();
        // The colour changed: b1 has the other parity now.
        if (m.value < 3 && s_.bi > 0)
          --s_.bi;
        else
          ++s_.bi;
        FindB1();
        continue;
      }
      case kPass: {
        Drop(m.bits);
        const int32_t b2 = s_.ref[s_.bi + 1];
        if (s_.colour) Paint(s_.a0, b2);
        s_.a0 = b2;
        if (s_.a0 >= w_) return RowDone();
        s_.bi += 2;
        FindB1();
        continue;
      }
      case kHorizontal:
        Drop(m.bits);
        s_.step = kHorizontal1;
        s_.run = 0;
        continue;
      case kExtension:
        if (!Have(10)) return DSCCITTCodec::kNeedsInput;
        if ((Peek(10) & 7) == 7 && (flags & DSCCITTCodec::kUncompressedMode)) {
          Drop(10);
          s_.step = kUncompressed;
          continue;
        }
        return Damaged();
      case kEol: {
        const int r = TryEol();
        if (r < 0) return DSCCITTCodec::kNeedsInput;
        if (r == 0) return Damaged();  // zeros that are no EOL
        if (!eol_) {
          // T.6: EOFB (or a stray EOL) ends the data; the row's rest is white.
          FinishRowLists();
          s_.phase = kDone;
          return DSCCITTCodec::kEndOfData;
        }
        // The row ends early at this EOL; its tag bit comes next.
        if (s_.a0 < 0) s_.a0 = 0;
        FinishRowLists();
        s_.eolRun = 1;
        s_.tagForRow = false;
        s_.phase = kTagBit;
        return 0;
      }
      default:
        return Damaged();
    }
  }
}

int Decoder::Run() {
  const uint32_t flags = e_.modeFlags;
  for (;;) {
    switch (s_.phase) {
      case kDone:
        return DSCCITTCodec::kEndOfData;
      case kStopped:
        return DSCCITTCodec::kCorrupt;
      case kRowStart: {
        if (!AlignRowStart()) return DSCCITTCodec::kNeedsInput;
        if (eol_) {
          const int r = TryEol();
          if (r < 0) {
            // Nothing left in this piece: the row has not begun.
            return DSCCITTCodec::kNeedsInput;
          }
          if (r == 1) {
            ++s_.eolRun;
            // An EOL after the row's EOL: RTC.
            if (s_.eolRun >= 2 && s_.chunkRows > 0) {
              s_.phase = kDone;
              return DSCCITTCodec::kEndOfData;
            }
            if (s_.eolRun >= 2) s_.eolRun = 1;  // several EOLs before the first row
            if (flags & DSCCITTCodec::kTwoDimensional) {
              s_.tagForRow = true;
              s_.phase = kTagBit;
            }
            continue;
          }
        } else if (flags & DSCCITTCodec::kTwoDimensional) {
          // T.6: EOFB where a row would start.
          if (!Have(12) && s_.nbits == 0) return DSCCITTCodec::kNeedsInput;
          if (s_.nbits >= 12 && Peek(12) == kEolCode) {
            Drop(12);
            s_.phase = kDone;
            return DSCCITTCodec::kEndOfData;
          }
        }
        if (s_.nbits == 0 && !Have(1)) return DSCCITTCodec::kNeedsInput;
        StartRow();
        continue;
      }
      case kTagBit: {
        if (!Have(1)) return DSCCITTCodec::kNeedsInput;
        s_.nextTwoD = Peek(1) == 0;
        Drop(1);
        if (s_.tagForRow) {
          s_.tagForRow = false;
          s_.phase = kRowStart;
          continue;
        }
        s_.phase = kRowStart;
        return DSCCITTCodec::kRowComplete;
      }
      case kRowBody: {
        const int r = Body();
        if (r != 0) return r;
        continue;
      }
      case kRowEnd: {
        const int r = TryEol();
        if (r < 0) return DSCCITTCodec::kNeedsInput;
        if (r == 1) {
          s_.eolRun = 1;
          if (flags & DSCCITTCodec::kTwoDimensional) {
            s_.tagForRow = false;
            s_.phase = kTagBit;
            continue;
          }
          s_.nextTwoD = false;
        } else {
          // No EOL after the row: the next row follows at once.
          s_.eolRun = 0;
          s_.nextTwoD = (flags & DSCCITTCodec::kTwoDimensional) != 0;
        }
        s_.phase = kRowStart;
        return DSCCITTCodec::kRowComplete;
      }
      case kResync: {
        // Skip to the next EOL; the damaged row is complete there.
        for (;;) {
          if (!Have(12)) {
            // Keep the last bits: they may begin the EOL.
            if (s_.nbits) {
              const uint32_t lz = s_.acc ? uint32_t(__builtin_clzll(s_.acc)) : 64;
              if (lz < s_.nbits) Drop(lz + 1);
            }
            return DSCCITTCodec::kNeedsInput;
          }
          const uint32_t p = Peek(12);
          if (p == kEolCode) break;
          if (p == 0) {
            uint32_t lz = s_.acc ? uint32_t(__builtin_clzll(s_.acc)) : 64;
            if (lz > s_.nbits) lz = s_.nbits;
            Drop(lz - 11);
          } else {
            Drop(uint32_t(__builtin_clz(p << 20)) + 1);
          }
        }
        Drop(12);
        FinishRowLists();
        s_.eolRun = 1;
        if (flags & DSCCITTCodec::kTwoDimensional) {
          s_.tagForRow = false;
          s_.phase = kTagBit;
          continue;
        }
        s_.nextTwoD = false;
        s_.phase = kRowStart;
        return DSCCITTCodec::kRowComplete;
      }
    }
  }
}

}  // namespace

int DSCCITTCodec::PreDecode() {
  State* s = static_cast<State*>(state_);
  if (!s || !s->sized) return -1;
  s->acc = 0;
  s->nbits = 0;
  s->bytesTaken = 0;
  s->phase = kRowStart;
  s->step = kCode;
  s->nextTwoD = false;
  s->tagForRow = false;
  s->eolRun = 0;
  s->chunkRows = 0;
  s->nCur = 0;
  s->nRef = 0;
  // The row above the first: all white.
  for (uint32_t i = 0; i < kSentinels; ++i) s->ref[i] = int32_t(s->width);
  s->reported = 0;
  s->rowBase = nullptr;
  pixelsProduced = 0;
  return 0;
}

int DSCCITTCodec::Decode() {
  pixelsProduced = 0;
  State* s = static_cast<State*>(state_);
  if (!s || !s->sized || (modeFlags & kEncoding)) return kCorrupt;
  const uint32_t before = s->reported;
  int r;
  {
    Decoder d(*this, *s);
    r = d.Run();
  }
  // Pixels of the row determined so far.
  uint32_t now = before;
  const uint32_t decoded = s->a0 < 0 ? 0 : uint32_t(s->a0) < s->width ? uint32_t(s->a0) : s->width;
  if (r == kRowComplete || s->phase == kRowEnd || (s->phase == kTagBit && !s->tagForRow))
    now = s->width;
  else if (s->phase == kRowBody || s->phase == kResync || s->phase == kStopped)
    now = decoded;
  else if (s->phase == kRowStart || s->phase == kTagBit)
    now = 0;
  if (now < before) now = before;
  pixelsProduced = now - before;
  s->reported = r == kRowComplete ? 0 : now;
  if (r == kRowComplete) {
    const uint64_t rowBytes = (uint64_t(s->width) + 7) / 8;
    const uint64_t next = uint64_t(outputBytes) + rowBytes;
    outputBytes = uint32_t(next < outputLength ? next : outputLength);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Encoder.

namespace {

// Codes gathered in a 64-bit buffer, 32 bits at a time into the row's bytes.
// A local of the row's coding: the stores cannot alias it.
struct BitSink {
  uint64_t acc;
  uint32_t bits;  // bits of acc not yet stored (the low ones)
  uint8_t* out;
  uint8_t* start;
  uint64_t bytesBefore;  // bytes of the strip before start

  inline __attribute__((always_inline)) void Put(uint32_t code, uint32_t n) {
    acc = (acc << n) | code;
    bits += n;
    if (bits >= 32) {
      bits -= 32;
      const uint32_t v = __builtin_bswap32(uint32_t(acc >> bits));
      std::memcpy(out, &v, 4);
      out += 4;
    }
  }
  uint64_t Position() const { return (bytesBefore + uint64_t(out - start)) * 8 + bits; }
  // Whole bytes out; fewer than 8 bits stay.
  void StoreBytes() {
    while (bits >= 8) {
      bits -= 8;
      *out++ = uint8_t(acc >> bits);
    }
  }
  void ZerosTo(uint32_t unit) {
    const uint32_t pad = uint32_t((unit - Position() % unit) % unit);
    if (pad > 24) Put(0, pad - 24), Put(0, 24);
    else if (pad) Put(0, pad);
  }
};

class Encoder {
 public:
  Encoder(DSCCITTCodec& e, State& s) : e_(e), s_(s), t_(*s.tables) {}

  bool CodeRow(const uint8_t* row, uint32_t pixels);
  void FinishPage();

 private:
  // A run's codes: make-up codes of 2560 while it is longer, then the rest
  // (up to 2560) with one code of the colour's table `codes`.
  inline __attribute__((always_inline)) void Run(BitSink& o, const uint32_t* codes, uint32_t colour,
                                                 uint32_t run) const {
    while (run > 2560) {
      o.Put(t_.makeupCode[colour][40], t_.makeupBits[colour][40]);
      run -= 2560;
    }
    const uint32_t c = codes[run];
    o.Put(c >> 5, c & 31);
  }
  inline __attribute__((always_inline)) void RunCodes(BitSink& o, uint32_t colour, uint32_t run) const {
    Run(o, t_.runCode[colour], colour, run);
  }
  inline __attribute__((always_inline)) void Mode(BitSink& o, ModeKind m) const {
    o.Put(t_.modeCode[int(m)], t_.modeBits[int(m)]);
  }
  void Eol(BitSink& o, bool tag, bool withTag) const {
    if (e_.modeFlags & DSCCITTCodec::kByteAligned) {
      // Fill so that the EOL ends on a byte boundary.
      const uint32_t pad = uint32_t((8 - (o.Position() + kEolBits) % 8) % 8);
      if (pad) o.Put(0, pad);
    }
    o.Put(kEolCode, kEolBits);
    if (withTag) o.Put(tag ? 1 : 0, 1);
  }
  bool FindChanges(const uint8_t* row, uint32_t pixels);
  void Code1D(BitSink& o) const;
  void Code2D(BitSink& o) const;
  BitSink Open() const { return BitSink{s_.outAcc, s_.outBits, s_.pending, s_.pending, s_.bytesOut}; }
  void Close(BitSink& o) {
    s_.outAcc = o.acc;
    s_.outBits = o.bits;
    const uint64_t n = uint64_t(o.out - o.start);
    s_.pendingLen = n;
    s_.bytesOut += n;
  }

  DSCCITTCodec& e_;
  State& s_;
  const Tables& t_;
};

// Changing elements of the row, 64 pixels at a time: each pixel XORed with
// the one before it leaves a bit at every change.
bool Encoder::FindChanges(const uint8_t* row, uint32_t pixels) {
  const uint32_t w = s_.width;
  const uint32_t n = pixels < w ? pixels : w;
  if (s_.curCap < uint64_t(w) + kSlack && !Grow(&s_.cur, &s_.curCap, w + kSlack, w)) return false;
  int32_t* const cur = s_.cur;
  uint32_t nCur = 0;
  uint64_t last = 0;  // the pixel before the word: 1 black (the row starts white)
  const uint32_t words = n / 64;
  for (uint32_t k = 0; k < words; ++k) {
    const uint64_t word = LoadBigEndian64(row + uint64_t(k) * 8);
    uint64_t t = word ^ ((word >> 1) | (last << 63));
    last = word & 1;
    const int32_t base = int32_t(k * 64);
    while (t) {
      const uint32_t lz = uint32_t(__builtin_clzll(t));
      cur[nCur++] = base + int32_t(lz);
      t ^= (uint64_t(1) << 63) >> lz;
    }
  }
  // The last pixels (fewer than 64) in the bytes that hold them.
  if (const uint32_t rest = n - words * 64) {
    const uint8_t* p = row + uint64_t(words) * 8;
    uint64_t word = 0;
    for (uint32_t b = 0; b < (rest + 7) / 8; ++b) word |= uint64_t(p[b]) << (56 - 8 * b);
    uint64_t t = (word ^ ((word >> 1) | (last << 63))) & (~uint64_t(0) << (64 - rest));
    last = (word >> (64 - rest)) & 1;
    const int32_t base = int32_t(words * 64);
    while (t) {
      const uint32_t lz = uint32_t(__builtin_clzll(t));
      cur[nCur++] = base + int32_t(lz);
      t ^= (uint64_t(1) << 63) >> lz;
    }
  }
  // Pixels past the row's data (a short row) are white.
  if (last && n < w) cur[nCur++] = int32_t(n);
  for (uint32_t i = 0; i < kSentinels; ++i) cur[nCur + i] = int32_t(w);
  s_.nCur = nCur;
  return true;
}

void Encoder::Code1D(BitSink& o) const {
  const int32_t w = int32_t(s_.width);
  const int32_t* cur = s_.cur;  // w past the last change
  const uint32_t* const white = t_.runCode[0];
  const uint32_t* const black = t_.runCode[1];
  // A white and a black run per turn, each colour's codes from its own table.
  int32_t a0 = 0;
  for (uint32_t i = 0;; i += 2) {
    int32_t next = cur[i];
    Run(o, white, 0, uint32_t(next - a0));
    a0 = next;
    if (a0 >= w) break;
    next = cur[i + 1];
    Run(o, black, 1, uint32_t(next - a0));
    a0 = next;
    if (a0 >= w) break;
  }
}

void Encoder::Code2D(BitSink& o) const {
  const int32_t w = int32_t(s_.width);
  const int32_t* cur = s_.cur;
  const int32_t* ref = s_.ref;
  int32_t a0 = -1;
  uint32_t colour = 0;
  uint32_t ai = 0;  // index of a1 in cur
  uint32_t bi = 0;
  for (;;) {
    // a1: the first change right of a0 (cur alternates colour, so it has the
    // colour opposite to a0's); b1 as in the decoder.
    while (cur[ai] <= a0 && cur[ai] < w) ++ai;
    const int32_t a1 = cur[ai];
    while ((ref[bi] <= a0 && ref[bi] < w) || ((bi & 1) != colour)) ++bi;
    const int32_t b1 = ref[bi];
    const int32_t b2 = ref[bi + 1];
    if (b2 < a1) {
      Mode(o, ModeKind::kPass);
      a0 = b2;
      bi += 2;
    } else if (a1 - b1 <= 3 && b1 - a1 <= 3) {
      static constexpr ModeKind kV[7] = {ModeKind::kVL3, ModeKind::kVL2, ModeKind::kVL1, ModeKind::kV0,
                                         ModeKind::kVR1, ModeKind::kVR2, ModeKind::kVR3};
      Mode(o, kV[a1 - b1 + 3]);
      a0 = a1;
      colour ^= 1;
      if (bi > 0) --bi;
    } else {
      const int32_t a2 = cur[ai + 1];
      const int32_t from = a0 < 0 ? 0 : a0;
      Mode(o, ModeKind::kHorizontal);
      RunCodes(o, colour, uint32_t(a1 - from));
      RunCodes(o, colour ^ 1, uint32_t(a2 - a1));
      a0 = a2;
    }
    if (a0 >= w) break;
  }
}

bool Encoder::CodeRow(const uint8_t* row, uint32_t pixels) {
  if (!FindChanges(row, pixels)) return false;
  const uint32_t flags = e_.modeFlags;
  const bool eolCodes = (flags & DSCCITTCodec::kEolCodes) != 0;
  const bool twoDFlag = (flags & DSCCITTCodec::kTwoDimensional) != 0;
  bool twoD;
  if (!eolCodes && twoDFlag)
    twoD = true;  // T.6
  else if (twoDFlag && (flags & DSCCITTCodec::kOneDimensional))
    twoD = s_.kCounter % kKFactor != 0;
  else
    twoD = false;
  BitSink o = Open();
  if (!eolCodes && (flags & (DSCCITTCodec::kByteAligned | DSCCITTCodec::kWordAligned)))
    o.ZerosTo((flags & DSCCITTCodec::kWordAligned) ? 16 : 8);
  if (eolCodes) Eol(o, !twoD, twoDFlag);
  if (twoD)
    Code2D(o);
  else
    Code1D(o);
  o.StoreBytes();
  Close(o);
  ++s_.kCounter;
  // This row is the reference of the next.
  int32_t* t = s_.ref;
  s_.ref = s_.cur;
  s_.cur = t;
  uint32_t c = s_.refCap;
  s_.refCap = s_.curCap;
  s_.curCap = c;
  s_.nRef = s_.nCur;
  return true;
}

void Encoder::FinishPage() {
  const uint32_t flags = e_.modeFlags;
  BitSink o{s_.outAcc, s_.outBits, s_.pending + s_.pendingLen, s_.pending + s_.pendingLen, s_.bytesOut};
  if ((flags & DSCCITTCodec::kTwoDimensional) && !(flags & DSCCITTCodec::kEolCodes)) {
    // T.6: EOFB.
    o.Put(kEolCode, kEolBits);
    o.Put(kEolCode, kEolBits);
  }
  if (o.bits % 8) o.Put(0, 8 - o.bits % 8);
  o.StoreBytes();
  if ((flags & DSCCITTCodec::kWordAligned) && !(flags & DSCCITTCodec::kEolCodes) && (o.Position() / 8) % 2) *o.out++ = 0;
  s_.outAcc = 0;
  s_.outBits = 0;
  const uint64_t n = uint64_t(o.out - o.start);
  s_.pendingLen += n;
  s_.bytesOut += n;
}

}  // namespace

int DSCCITTCodec::PreEncode() {
  State* s = static_cast<State*>(state_);
  if (!s || !s->sized) return -1;
  // Worst case of one row's codes: fewer than 32 bits per pixel, plus EOLs,
  // alignment and the end of the page.
  const uint64_t need = uint64_t(s->width) * 4 + 64;
  if (need > s->pendingCap) {
    MKfree(s->pending);
    s->pending = static_cast<uint8_t*>(MKallocI(need, 255));
    s->pendingCap = s->pending ? need : 0;
    if (!s->pending) return -1;
  }
  s->pendingLen = s->pendingPos = 0;
  s->outAcc = 0;
  s->outBits = 0;
  s->bytesOut = 0;
  s->rowsCoded = 0;
  s->kCounter = 0;
  s->rowCoded = false;
  s->nRef = 0;
  for (uint32_t i = 0; i < kSentinels; ++i) s->ref[i] = int32_t(s->width);
  return 0;
}

int DSCCITTCodec::Encode() {
  State* s = static_cast<State*>(state_);
  if (!s || !s->sized || !s->pending || !(modeFlags & kEncoding)) return kEncodeFailed;
  if (!s->rowCoded) {
    if (!input || s->rowsCoded >= (s->rows ? s->rows : 0xFFFFFFFFu)) return kEncodeFailed;
    Encoder enc(*this, *s);
    s->pendingLen = s->pendingPos = 0;
    if (!enc.CodeRow(input, inputLength)) return kEncodeFailed;
    ++s->rowsCoded;
    if (s->rows && s->rowsCoded == s->rows) enc.FinishPage();
    s->rowCoded = true;
    inputBytes = uint32_t((uint64_t(inputLength) + 7) / 8);
  }
  // Hand the row's bytes out as the buffer takes them.
  const uint64_t left = s->pendingLen - s->pendingPos;
  const uint64_t room = output && outputBytes < outputLength ? outputLength - outputBytes : 0;
  const uint64_t n = left < room ? left : room;
  if (n) std::memcpy(output + outputBytes, s->pending + s->pendingPos, n);
  outputBytes += uint32_t(n);
  s->pendingPos += n;
  if (s->pendingPos < s->pendingLen) return kOutputFull;
  s->rowCoded = false;
  return s->rows && s->rowsCoded == s->rows ? kFinished : kInputConsumed;
}
