// TIFF LZW engine (LZWControl).
//
// Format quirks handled here:
// - Codes are 9 to 12 bits wide, packed most significant bit first. The width
//   grows one code early: the decoder widens once its next free code is 511,
//   1023 or 2047, because the writer's table runs one entry ahead of the
//   reader's and the writer widens at 512, 1024 and 2048.
// - 256 is Clear (empty table, 9 bits again), 257 EndOfInformation. Many
//   strips end without EndOfInformation; the rows their codes cover decode.
// - Old-style streams (from before the early change was settled) pack codes
//   least significant bit first and widen late (next free 512, 1024, 2048).
//   Both kinds start with Clear, so the first bytes tell them apart: 0x00 and
//   then a byte with bit 0 set is Clear written LSB-first.
// - Writers that never clear a full table go on with codes that add no
//   entries (no code can name an entry past 4095); those decode as such.
// - The encoder writes Clear first and again when its next free code reaches
//   4094, and keeps the string in progress open across rows.
//
// Encoder: a hashed string table (a hit costs one load), and runs of zero
// bytes, the white of bilevel pages, taken in one step up to the longest run
// string the table holds: those bytes would all be hits.
//
// Decoder table: every string is a chain of 8-byte pieces. An entry holds the
// last 1..8 bytes of its string and points at the entry whose (full) piece
// holds the 8 bytes before them, so a string is written back to front in
// 8-byte copies. A string that does not fit the output buffer is built in a
// side buffer and handed out over the next calls.
//
// When the caller says how much a chunk decodes to (SetExpectedOutput), the
// decoder writes into a buffer of its own and hands the caller's buffers
// copies of it. Every string then lies in that buffer already, where it was
// decoded before, so an entry is only its offset and length: the new entry
// is the previous string's offset with one byte more, as the current string
// follows it. Strings are copied in 16-byte pieces (the buffer keeps slack
// bytes at its end); literals are strings too, in 256 bytes at its start.
// Decoding runs only as far as the caller's buffer asks, so input in pieces
// works as in the streaming decoder and gives the same results. At a Clear
// nothing refers back any more, and bytes already handed out are dropped.
#include <cstring>

#include "platform/codec_library.h"
#include "platform/runtime.h"

namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kEoi = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kNoCode = 0xFFFF;
constexpr uint32_t kMaxWidth = 12;
// The longest string: a literal plus one byte for every entry after 257.
constexpr uint32_t kMaxString = kTableSize - kFirstFree + 1;

struct Piece {
  uint8_t tail[8];
  uint16_t prefix;  // entry holding the 8 bytes before tail (kNoCode: none)
  uint16_t length;  // bytes of the whole string
};

enum class Style : uint8_t { kUnknown, kMsbFirst, kLsbFirst };
enum class Status : uint8_t { kRunning, kEnded, kBad };

struct Decoder {
  Piece entry[kTableSize];
  uint8_t first[kTableSize];  // first byte of each string
  uint8_t spill[kMaxString + 8];
  uint32_t spillPos, spillEnd;
  uint64_t bits;  // MSB-first: left-aligned; LSB-first: right-aligned
  uint32_t bitCount;
  uint32_t width, nextFree, prev;
  uint8_t header[2];
  uint32_t headerCount;
  Style style;
  Status status;
};

// Encoder hash: (prefix << 8 | byte) -> code, open addressing. A slot holds
// the code in its top 12 bits and the key inverted in its low 20, so one load
// answers a lookup; 0 is empty (codes start at 258). At a Clear the 192 KB
// are zeroed (49152 slots for at most 3836 keys: short probes).
constexpr uint32_t kHashBits = 15;
constexpr uint32_t kSpread = 4;
// Home slots go up to 4 x 4095 + the largest scatter: no wrap-around on the
// way from one lookup to the next; probes wrap at the end.
constexpr uint32_t kHashSize = 4096 * kSpread + (1u << kHashBits);
constexpr uint32_t kFullTable = 4094;  // Clear when the next free code gets here
constexpr uint32_t kFinalReserve = 4;  // pending code, EOI and a partial byte
constexpr uint32_t kMinOutput = 16;

struct Encoder {
  uint32_t slot[kHashSize];
  uint16_t codePrefix[kTableSize];  // string of each code: prefix code and last byte
  uint8_t codeByte[kTableSize];
  // Runs of zero bytes (white in bilevel pages): zeroRun[n] is the code of n
  // zero bytes, known for n up to zeroMax.
  uint16_t zeroRun[kTableSize];
  uint32_t zeroMax;
  uint64_t bits;  // right-aligned, fewer than 8 between steps
  uint32_t bitCount;
  uint32_t width, nextCode;
  uint32_t prefix;      // string in progress (kNoCode: none)
  uint32_t pendingAdd;  // code written early whose entry waits for the next byte
  uint8_t queue[16];    // bytes that did not fit the last output buffer
  uint32_t queueLen;
  bool started, finished, bad;
};

// Decoding into the engine's own buffer.
constexpr uint64_t kMaxExpected = uint64_t(256) << 20;  // beyond: streaming decoder
constexpr size_t kDataStart = 256;                      // after the literals
constexpr size_t kChunk = 64 << 10;                     // most decoded per step
constexpr size_t kCompactAt = 256 << 10;                // handed-out bytes dropped at Clear
constexpr size_t kSlack = 32;                           // room for 16-byte copies
constexpr size_t kMaxBuffer = size_t(0xF0000000);       // offsets are 32-bit

struct Span {
  uint32_t off;
  uint32_t len;
};

enum class Pending : uint8_t { kNone, kEnded, kBad };

struct Fast {
  Span entry[kTableSize + 1];  // [4096]: where a full table writes its unused entries
  uint8_t* buf;
  size_t cap;      // bytes of buf
  size_t handPos;  // next byte to hand out
  size_t decEnd;   // end of the decoded bytes
  uint32_t prevOff, prevLen;
  Pending pending;  // what stopped decoding, reported once the bytes before it are out
};

struct State {
  Decoder* dec;
  Encoder* enc;
  Fast* fast;
  uint64_t expected;
  bool useFast;  // this stream decodes through fast
};

State* GetState(void*& slot) {
  if (!slot) {
    auto* s = static_cast<State*>(MKallocI(sizeof(State), 255));
    if (!s) return nullptr;
    s->dec = nullptr;
    s->enc = nullptr;
    s->fast = nullptr;
    s->expected = 0;
    s->useFast = false;
    slot = s;
  }
  return static_cast<State*>(slot);
}

inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void ResetDecoderTable(Decoder& d) {
  d.nextFree = kFirstFree;
  d.width = 9;
  d.prev = kNoCode;
}

void InitDecoder(Decoder& d) {
  for (uint32_t i = 0; i < 256; ++i) {
    std::memset(d.entry[i].tail, 0, 8);
    d.entry[i].tail[0] = static_cast<uint8_t>(i);
    d.entry[i].prefix = kNoCode;
    d.entry[i].length = 1;
    d.first[i] = static_cast<uint8_t>(i);
  }
  // Clear and EOI have no string; give them a harmless one.
  for (uint32_t i = 256; i < kFirstFree; ++i) {
    std::memset(d.entry[i].tail, 0, 8);
    d.entry[i].prefix = kNoCode;
    d.entry[i].length = 1;
    d.first[i] = 0;
  }
  d.spillPos = d.spillEnd = 0;
  d.bits = 0;
  d.bitCount = 0;
  d.headerCount = 0;
  d.style = Style::kUnknown;
  d.status = Status::kRunning;
  ResetDecoderTable(d);
}

// Writes the string of code, length bytes, to dst[0..length). With slack set,
// up to 7 bytes after dst + length may be overwritten.
template <bool kSlack>
inline void WriteString(const Decoder& d, uint8_t* dst, uint32_t code, uint32_t length) {
  uint8_t* p = dst + length;
  uint32_t n = ((length - 1) & 7) + 1;
  p -= n;
  const Piece* e = &d.entry[code];
  if (kSlack)
    std::memcpy(p, e->tail, 8);
  else
    std::memcpy(p, e->tail, n);
  while (p > dst) {
    e = &d.entry[e->prefix];
    p -= 8;
    std::memcpy(p, e->tail, 8);
  }
}

template <bool kMsb>
int DecodeLoop(LZW_base& io, Decoder& d) {
  const uint8_t* in = io.input;
  const uint32_t inLen = io.inputLength;
  uint32_t inPos = io.inputPosition;
  uint8_t* out = io.output;
  const uint32_t outLen = io.outputLength;
  uint32_t outPos = io.outputPosition;
  uint64_t bits = d.bits;
  uint32_t bitCount = d.bitCount;
  uint32_t width = d.width;
  uint32_t nextFree = d.nextFree;
  uint32_t prev = d.prev;
  int result;

  for (;;) {
    if (outPos >= outLen) {
      result = inPos >= inLen ? LZWControl::kInputUsedUp : LZWControl::kOutputFull;
      break;
    }
    if (bitCount < width) {
      if (inLen - inPos >= 8) {
        uint64_t v = kMsb ? LoadBE64(in + inPos) : LoadLE64(in + inPos);
        if (kMsb)
          bits |= v >> bitCount;
        else
          bits |= v << bitCount;
        uint32_t take = (63 - bitCount) >> 3;
        inPos += take;
        bitCount += take * 8;
      } else {
        while (bitCount <= 56 && inPos < inLen) {
          if (kMsb)
            bits |= uint64_t(in[inPos++]) << (56 - bitCount);
          else
            bits |= uint64_t(in[inPos++]) << bitCount;
          bitCount += 8;
        }
        if (bitCount < width) {
          result = LZWControl::kInputUsedUp;
          break;
        }
      }
    }
    uint32_t code;
    if (kMsb) {
      code = uint32_t(bits >> (64 - width));
      bits <<= width;
    } else {
      code = uint32_t(bits & ((1u << width) - 1));
      bits >>= width;
    }
    bitCount -= width;

    if (code < 256 && prev != kNoCode && nextFree < kTableSize) {
      // Literal after a string: the most frequent case in busy images.
      Piece& e = d.entry[nextFree];
      const Piece& p = d.entry[prev];
      uint32_t plen = p.length;
      if ((plen & 7) == 0) {
        e.tail[0] = static_cast<uint8_t>(code);
        e.prefix = static_cast<uint16_t>(prev);
      } else {
        std::memcpy(e.tail, p.tail, 8);
        e.tail[plen & 7] = static_cast<uint8_t>(code);
        e.prefix = p.prefix;
      }
      e.length = static_cast<uint16_t>(plen + 1);
      d.first[nextFree] = d.first[prev];
      ++nextFree;
      if (kMsb ? nextFree + 1 == (1u << width) : nextFree == (1u << width)) {
        if (width < kMaxWidth) ++width;
      }
      out[outPos++] = static_cast<uint8_t>(code);
      prev = code;
      continue;
    }
    if (code == kClear) {
      nextFree = kFirstFree;
      width = 9;
      prev = kNoCode;
      continue;
    }
    if (code == kEoi) {
      d.status = Status::kEnded;
      result = LZWControl::kEndOfInformation;
      break;
    }
    if (prev == kNoCode) {
      // First code after Clear: must be a literal.
      if (code >= 256) {
        d.status = Status::kBad;
        result = -1;
        break;
      }
      out[outPos++] = static_cast<uint8_t>(code);
      prev = code;
      continue;
    }
    if (code > nextFree) {
      d.status = Status::kBad;
      result = -1;
      break;
    }
    if (nextFree < kTableSize) {
      // New entry: the previous string and the first byte of this one (of the
      // previous one when this code is the entry being made).
      uint8_t b = code < nextFree ? d.first[code] : d.first[prev];
      Piece& e = d.entry[nextFree];
      const Piece& p = d.entry[prev];
      uint32_t plen = p.length;
      if ((plen & 7) == 0) {
        e.tail[0] = b;
        e.prefix = static_cast<uint16_t>(prev);
      } else {
        std::memcpy(e.tail, p.tail, 8);
        e.tail[plen & 7] = b;
        e.prefix = p.prefix;
      }
      e.length = static_cast<uint16_t>(plen + 1);
      d.first[nextFree] = d.first[prev];
      ++nextFree;
      if (kMsb ? nextFree + 1 == (1u << width) : nextFree == (1u << width)) {
        if (width < kMaxWidth) ++width;
      }
    }
    prev = code;
    uint32_t length = d.entry[code].length;
    uint32_t room = outLen - outPos;
    if (room >= length + 7) {
      WriteString<true>(d, out + outPos, code, length);
      outPos += length;
    } else if (room >= length) {
      WriteString<false>(d, out + outPos, code, length);
      outPos += length;
    } else {
      WriteString<false>(d, d.spill, code, length);
      std::memcpy(out + outPos, d.spill, room);
      outPos += room;
      d.spillPos = room;
      d.spillEnd = length;
    }
  }

  // Bits past bitCount are copies of input bytes not yet counted; drop them.
  if (kMsb)
    bits = bitCount ? bits & (~uint64_t(0) << (64 - bitCount)) : 0;
  else
    bits = bitCount ? bits & (~uint64_t(0) >> (64 - bitCount)) : 0;
  d.bits = bits;
  d.bitCount = bitCount;
  d.width = width;
  d.nextFree = nextFree;
  d.prev = prev;
  io.inputPosition = inPos;
  io.outputPosition = outPos;
  return result;
}

// --- decoding into the engine's buffer ------------------------------------

inline void Copy16(uint8_t* dst, const uint8_t* src) {
  uint8_t t[16];
  std::memcpy(t, src, 16);
  std::memcpy(dst, t, 16);
}

// Copies len bytes from src to dst with src + len <= dst; up to 15 bytes
// after dst + len are overwritten.
inline void CopyString(uint8_t* dst, const uint8_t* src, uint32_t len) {
  Copy16(dst, src);
  for (uint32_t i = 16; i < len; i += 16) Copy16(dst + i, src + i);
}

inline uint32_t WidthLimit(bool msb, uint32_t width) {
  if (width >= kMaxWidth) return ~0u;
  return msb ? (1u << width) - 1 : 1u << width;
}

// Grows buf to hold at least need bytes; false when it cannot.
bool Reserve(Fast& f, size_t need) {
  if (f.cap >= need) return true;
  if (need > kMaxBuffer) return false;
  size_t cap = f.cap * 2;
  if (cap < need) cap = need;
  if (cap > kMaxBuffer) cap = kMaxBuffer;
  void* p = f.buf ? MKreallocI(f.buf, cap, 0) : MKallocI(cap, 255);
  if (!p) return false;
  f.buf = static_cast<uint8_t*>(p);
  if (!f.cap)
    for (uint32_t i = 0; i < 256; ++i) f.buf[i] = static_cast<uint8_t>(i);
  f.cap = cap;
  return true;
}

void InitFast(Fast& f) {
  for (uint32_t i = 0; i < 256; ++i) f.entry[i] = {i, 1};
  f.entry[kClear] = f.entry[kEoi] = {0, 1};
  f.handPos = f.decEnd = kDataStart;
  f.prevOff = 0;
  f.prevLen = 1;
  f.pending = Pending::kNone;
}

// Decodes codes until the decoded end reaches target, the input runs out, or
// EndOfInformation or a bad code sets f.pending. buf must hold target plus
// the longest string and kSlack. Bit reading is the streaming decoder's, so
// the input position is the same at every step.
template <bool kMsb>
void DecodeFastLoop(LZW_base& io, Decoder& d, Fast& f, size_t target) {
  const uint8_t* in = io.input;
  const uint32_t inLen = io.inputLength;
  uint32_t inPos = io.inputPosition;
  uint8_t* const buf = f.buf;
  Span* const tab = f.entry;
  size_t pos = f.decEnd;
  uint64_t bits = d.bits;
  uint32_t bitCount = d.bitCount;
  uint32_t width = d.width;
  uint32_t nextFree = d.nextFree;
  uint32_t limit = WidthLimit(kMsb, width);
  uint32_t prevOff = f.prevOff, prevLen = f.prevLen;
  // While no code follows Clear, nextFree is 257 (EOI): a literal then takes
  // the common path, makes the unused entry 257 and so brings nextFree to
  // 258; any other code is Clear, EOI or bad.
  if (d.prev == kNoCode) nextFree = kEoi;

  while (pos < target) {
    if (bitCount < width) {
      if (inLen - inPos >= 8) {
        uint64_t v = kMsb ? LoadBE64(in + inPos) : LoadLE64(in + inPos);
        if (kMsb)
          bits |= v >> bitCount;
        else
          bits |= v << bitCount;
        uint32_t take = (63 - bitCount) >> 3;
        inPos += take;
        bitCount += take * 8;
      } else {
        while (bitCount <= 56 && inPos < inLen) {
          if (kMsb)
            bits |= uint64_t(in[inPos++]) << (56 - bitCount);
          else
            bits |= uint64_t(in[inPos++]) << bitCount;
          bitCount += 8;
        }
        if (bitCount < width) break;
      }
    }
    uint32_t code;
    if (kMsb) {
      code = uint32_t(bits >> (64 - width));
      bits <<= width;
    } else {
      code = uint32_t(bits & ((1u << width) - 1));
      bits >>= width;
    }
    bitCount -= width;

    if (__builtin_expect(code < nextFree && (code - kClear) >= 2, 1)) {
      // A string made before: new entry for the previous one, then a copy.
      Span e = tab[code];
      tab[nextFree] = {prevOff, prevLen + 1};
      nextFree += nextFree < kTableSize;
      if (__builtin_expect(nextFree == limit, 0)) limit = WidthLimit(kMsb, ++width);
      CopyString(buf + pos, buf + e.off, e.len);
      prevOff = static_cast<uint32_t>(pos);
      prevLen = e.len;
      pos += e.len;
      continue;
    }
    if (code == kClear) {
      nextFree = kEoi;
      width = 9;
      limit = WidthLimit(kMsb, width);
      if (f.handPos >= kDataStart + kCompactAt) {
        // Nothing refers back past a Clear: drop what was handed out.
        size_t drop = f.handPos - kDataStart;
        std::memmove(buf + kDataStart, buf + f.handPos, pos - f.handPos);
        pos -= drop;
        target -= drop;
        f.handPos = kDataStart;
      }
      continue;
    }
    if (code == kEoi) {
      f.pending = Pending::kEnded;
      break;
    }
    if (code != nextFree) {
      f.pending = Pending::kBad;
      break;
    }
    // The entry being made: the previous string and its own first byte.
    tab[nextFree] = {prevOff, prevLen + 1};
    ++nextFree;
    if (nextFree == limit) limit = WidthLimit(kMsb, ++width);
    CopyString(buf + pos, buf + prevOff, prevLen);
    buf[pos + prevLen] = buf[prevOff];
    prevOff = static_cast<uint32_t>(pos);
    prevLen += 1;
    pos += prevLen;
  }

  if (kMsb)
    bits = bitCount ? bits & (~uint64_t(0) << (64 - bitCount)) : 0;
  else
    bits = bitCount ? bits & (~uint64_t(0) >> (64 - bitCount)) : 0;
  d.bits = bits;
  d.bitCount = bitCount;
  d.width = width;
  d.prev = nextFree == kEoi ? kNoCode : 0;
  d.nextFree = nextFree == kEoi ? kFirstFree : nextFree;
  f.prevOff = prevOff;
  f.prevLen = prevLen;
  f.decEnd = pos;
  io.inputPosition = inPos;
}

// Reads the first bytes of a stream to tell the styles apart; false when
// more input is needed.
bool DetectStyle(LZW_base& io, Decoder& d) {
  while (d.headerCount < 2 && io.inputPosition < io.inputLength) {
    d.header[d.headerCount++] = io.input[io.inputPosition++];
    if (d.header[0] != 0) break;  // not Clear written LSB-first
  }
  if (d.headerCount == 0 || (d.header[0] == 0 && d.headerCount < 2)) return false;
  bool old = d.header[0] == 0 && (d.header[1] & 1);
  d.style = old ? Style::kLsbFirst : Style::kMsbFirst;
  for (uint32_t i = 0; i < d.headerCount; ++i) {
    if (old)
      d.bits |= uint64_t(d.header[i]) << d.bitCount;
    else
      d.bits |= uint64_t(d.header[i]) << (56 - d.bitCount);
    d.bitCount += 8;
  }
  return true;
}

int DecompressFast(LZW_base& io, Decoder& d, Fast& f) {
  bool inputUsedUp = false;
  for (;;) {
    size_t n = f.decEnd - f.handPos;
    uint32_t room = io.outputLength - io.outputPosition;
    if (n > room) n = room;
    std::memcpy(io.output + io.outputPosition, f.buf + f.handPos, n);
    io.outputPosition += static_cast<uint32_t>(n);
    f.handPos += n;
    if (io.outputPosition >= io.outputLength)
      return io.inputPosition >= io.inputLength ? LZWControl::kInputUsedUp : LZWControl::kOutputFull;
    if (f.pending == Pending::kEnded) {
      d.status = Status::kEnded;
      return LZWControl::kEndOfInformation;
    }
    if (f.pending == Pending::kBad) {
      d.status = Status::kBad;
      return -1;
    }
    if (inputUsedUp) return LZWControl::kInputUsedUp;
    if (d.style == Style::kUnknown && !DetectStyle(io, d)) return LZWControl::kInputUsedUp;
    room = io.outputLength - io.outputPosition;
    size_t target = f.decEnd + (room < kChunk ? room : kChunk);
    if (!Reserve(f, target + kMaxString + kSlack)) {
      d.status = Status::kBad;
      return -1;
    }
    if (d.style == Style::kMsbFirst)
      DecodeFastLoop<true>(io, d, f, target);
    else
      DecodeFastLoop<false>(io, d, f, target);
    if (f.decEnd < target && f.pending == Pending::kNone) inputUsedUp = true;
  }
}

// --- encoder ---------------------------------------------------------------

constexpr uint32_t kHashMul = 2654435761u;
// Home slot of prefix code p and byte c: 4p plus a scatter of c. The byte's
// part comes from the input, so on a hit the next slot is the found code
// shifted and added: no multiply on the path from one lookup to the next
// (that path is what a run of hits waits on). The children of one prefix
// spread over the table by their bytes.
inline uint32_t ByteScatter(uint32_t c) { return (c * kHashMul) >> (32 - kHashBits); }
inline uint32_t HashSlot(uint32_t key) { return (key >> 8) * kSpread + ByteScatter(key & 0xFF); }
inline uint32_t NextSlot(uint32_t s) { return s + 1 == kHashSize ? 0 : s + 1; }
// A slot: the code in the top 12 bits, the key inverted in the low 20.
constexpr uint32_t kKeyMask = 0xFFFFF;
inline uint32_t SlotTag(uint32_t key) { return ~key & kKeyMask; }

void ClearEncoderTable(Encoder& e) {
  std::memset(e.slot, 0, sizeof(e.slot));
  e.zeroMax = 1;
  e.width = 9;
  e.nextCode = kFirstFree;
}

void InitEncoder(Encoder& e) {
  std::memset(e.slot, 0, sizeof(e.slot));
  e.zeroRun[1] = 0;
  e.zeroMax = 1;
  e.bits = 0;
  e.bitCount = 0;
  e.width = 9;
  e.nextCode = kFirstFree;
  e.prefix = kNoCode;
  e.pendingAdd = kNoCode;
  e.queueLen = 0;
  e.started = e.finished = e.bad = false;
}

// Appends a code; whole bytes go to the output, or to the queue once it is full.
inline void PutCode(Encoder& e, LZW_base& io, uint32_t code, uint32_t width) {
  e.bits = (e.bits << width) | code;
  e.bitCount += width;
  while (e.bitCount >= 8) {
    e.bitCount -= 8;
    uint8_t byte = static_cast<uint8_t>(e.bits >> e.bitCount);
    if (io.outputPosition < io.outputLength)
      io.output[io.outputPosition++] = byte;
    else
      e.queue[e.queueLen++] = byte;
  }
  e.bits &= (uint64_t(1) << e.bitCount) - 1;
}

// Width of the code that follows a string written before its entry was made
// (the reader adds that entry as it reads the string).
inline uint32_t WidthAfterEarlyCode(const Encoder& e) {
  return (e.nextCode + 1 == (1u << e.width) && e.width < kMaxWidth) ? e.width + 1 : e.width;
}

// Takes the next code for an entry; writes Clear when the table is full.
inline void AdvanceCode(Encoder& e, LZW_base& io) {
  ++e.nextCode;
  if (e.nextCode == kFullTable) {
    PutCode(e, io, kClear, e.width);
    ClearEncoderTable(e);
  } else if (e.nextCode == (1u << e.width) && e.width < kMaxWidth) {
    ++e.width;
  }
}

inline void AddEntry(Encoder& e, LZW_base& io, uint32_t key, uint32_t slot) {
  e.slot[slot] = e.nextCode << 20 | SlotTag(key);
  e.codePrefix[e.nextCode] = static_cast<uint16_t>(key >> 8);
  e.codeByte[e.nextCode] = static_cast<uint8_t>(key);
  AdvanceCode(e, io);
}

// Finds prefix+byte; returns its code or kNoCode with *slot the free slot.
inline uint32_t Lookup(const Encoder& e, uint32_t key, uint32_t* slot) {
  uint32_t tagged = SlotTag(key);
  uint32_t s = HashSlot(key);
  for (;;) {
    uint32_t v = e.slot[s];
    if ((v & kKeyMask) == tagged) return v >> 20;
    if (!v) {
      *slot = s;
      return kNoCode;
    }
    s = NextSlot(s);
  }
}

// Zero bytes from in[pos], at most max of them, not past inLen.
inline uint32_t ZeroRun(const uint8_t* in, uint32_t pos, uint32_t inLen, uint32_t max) {
  const uint32_t end = inLen - pos < max ? inLen : pos + max;
  uint32_t p = pos;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, in + p, 8);
    if (word) {
      // The first non-zero byte: the lowest one on little-endian machines.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      return p - pos + (uint32_t(__builtin_clzll(word)) >> 3);
#else
      return p - pos + (uint32_t(__builtin_ctzll(word)) >> 3);
#endif
    }
    p += 8;
  }
  while (p < end && in[p] == 0) ++p;
  return p - pos;
}

// Room the fast loop keeps in the output: its 8-byte store after each code.
constexpr uint32_t kFastRoom = 16;

// Encodes from in[pos] while a string is in progress and the output has
// kFastRoom bytes; the codes are those of the byte-wise steps, so where the
// loop hands over to them changes nothing. Bits gather in a 64-bit word; after
// each byte 8 bytes are stored and the whole ones counted, fewer than 8 bits
// remain.
uint32_t EncodeFast(Encoder& e, LZW_base& io, const uint8_t* in, uint32_t pos, uint32_t inLen, uint32_t prefix) {
  uint8_t* const out = io.output;
  uint32_t outPos = io.outputPosition;
  const uint32_t stop = io.outputLength - kFastRoom;  // caller checked outPos <= stop
  uint64_t bits = e.bits;
  uint32_t bitCount = e.bitCount;
  uint32_t width = e.width, nextCode = e.nextCode;
  uint32_t limit = width < kMaxWidth ? 1u << width : kFullTable;
  uint32_t* const tab = e.slot;
  while (pos < inLen) {
    uint32_t c = in[pos++];
    uint32_t key = (prefix << 8) | c;
    uint32_t tagged = SlotTag(key);
    uint32_t s = prefix * kSpread + ByteScatter(c);
    uint32_t v = tab[s];
    // A hit only moves the string on: nothing is written.
    if ((v & kKeyMask) == tagged) {
      prefix = v >> 20;
      continue;
    }
    if (v != 0) {
      do {
        s = NextSlot(s);
        v = tab[s];
      } while (v != 0 && (v & kKeyMask) != tagged);
      if (v != 0) {
        prefix = v >> 20;
        continue;
      }
    }
    // Not found: write the string so far, enter it with c, go on from c.
    bits = (bits << width) | prefix;
    bitCount += width;
    tab[s] = nextCode << 20 | tagged;
    uint32_t zeros = 0;  // zero bytes after c that the table's runs cover
    if (c == 0) {
      // The longest run of zeros and one zero more: the next longer run.
      if (prefix == e.zeroRun[e.zeroMax] && e.zeroMax + 1 < kTableSize) e.zeroRun[++e.zeroMax] = uint16_t(nextCode);
      // The string is now one zero; the zeros after it are hits up to the
      // longest run, so they are taken at once.
      if (e.zeroMax > 1 && pos < inLen && in[pos] == 0) zeros = ZeroRun(in, pos, inLen, e.zeroMax - 1);
    }
    e.codePrefix[nextCode] = static_cast<uint16_t>(prefix);
    e.codeByte[nextCode] = static_cast<uint8_t>(c);
    ++nextCode;
    prefix = c;
    if (__builtin_expect(nextCode == limit, 0)) {
      zeros = 0;  // a Clear may follow: the runs are gone with it
      if (nextCode == kFullTable) {
        bits = (bits << width) | kClear;
        bitCount += width;
        ClearEncoderTable(e);
        width = 9;
        nextCode = kFirstFree;
      } else {
        ++width;
      }
      limit = width < kMaxWidth ? 1u << width : kFullTable;
    }
    if (zeros) {
      pos += zeros;
      prefix = e.zeroRun[1 + zeros];
    }
    // Whole bytes out: 8 stored, as many counted as are complete.
    uint64_t word = __builtin_bswap64((bits << 1) << (63 - bitCount));
    std::memcpy(out + outPos, &word, 8);
    outPos += bitCount >> 3;
    bitCount &= 7;
    if (__builtin_expect(outPos > stop, 0)) break;
  }
  e.bits = bits & ((uint64_t(1) << bitCount) - 1);
  e.bitCount = bitCount;
  e.width = width;
  e.nextCode = nextCode;
  io.outputPosition = outPos;
  e.prefix = prefix;
  return pos;
}

void DrainQueue(Encoder& e, LZW_base& io) {
  uint32_t room = io.outputLength - io.outputPosition;
  uint32_t n = e.queueLen < room ? e.queueLen : room;
  std::memcpy(io.output + io.outputPosition, e.queue, n);
  io.outputPosition += n;
  std::memmove(e.queue, e.queue + n, e.queueLen - n);
  e.queueLen -= n;
}

}  // namespace

LZW_base::LZW_base()
    : input(nullptr),
      output(nullptr),
      inputLength(0),
      outputLength(0),
      inputPosition(0),
      outputPosition(0),
      state_(nullptr) {}

LZW_base::~LZW_base() {
  if (state_) {
    auto* s = static_cast<State*>(state_);
    MKfree(s->dec);
    MKfree(s->enc);
    if (s->fast) MKfree(s->fast->buf);
    MKfree(s->fast);
    MKfree(s);
  }
}

int LZWControl::StartDecompress(int mode) {
  if (mode != 1) return -1;  // 1: TIFF, new- or old-style as the stream says
  State* s = GetState(state_);
  if (!s) return -1;
  if (!s->dec) {
    s->dec = static_cast<Decoder*>(MKallocI(sizeof(Decoder), 255));
    if (!s->dec) return -1;
  }
  InitDecoder(*s->dec);
  inputPosition = outputPosition = 0;
  s->useFast = false;
  if (s->expected && s->expected <= kMaxExpected) {
    if (!s->fast) {
      s->fast = static_cast<Fast*>(MKallocI(sizeof(Fast), 255));
      if (s->fast) {
        s->fast->buf = nullptr;
        s->fast->cap = 0;
      }
    }
    // The buffer is reused across chunks; without memory, stream instead.
    if (s->fast) {
      size_t want = kDataStart + (s->expected < kCompactAt + kChunk ? s->expected : kCompactAt + kChunk);
      if (Reserve(*s->fast, want + kMaxString + kSlack)) {
        InitFast(*s->fast);
        s->useFast = true;
      }
    }
  }
  return 0;
}

void LZWControl::SetExpectedOutput(uint64_t bytes) {
  State* s = GetState(state_);
  if (s) s->expected = bytes;
}

int LZWControl::Decompress() {
  State* s = static_cast<State*>(state_);
  if (!s || !s->dec) return -1;
  Decoder& d = *s->dec;
  if (d.status == Status::kBad) return -1;
  if (d.status == Status::kEnded) return kEndOfInformation;
  if (!output || outputPosition > outputLength || inputPosition > inputLength || (!input && inputLength)) return -1;
  if (s->useFast) return DecompressFast(*this, d, *s->fast);

  // The rest of a string that did not fit the last buffer comes first.
  if (d.spillPos < d.spillEnd) {
    uint32_t room = outputLength - outputPosition;
    uint32_t n = d.spillEnd - d.spillPos;
    if (n > room) n = room;
    std::memcpy(output + outputPosition, d.spill + d.spillPos, n);
    outputPosition += n;
    d.spillPos += n;
    if (d.spillPos < d.spillEnd) return inputPosition >= inputLength ? kInputUsedUp : kOutputFull;
  }

  if (d.style == Style::kUnknown && !DetectStyle(*this, d)) return kInputUsedUp;
  return d.style == Style::kMsbFirst ? DecodeLoop<true>(*this, d) : DecodeLoop<false>(*this, d);
}

int LZWControl::StartCompress() {
  State* s = GetState(state_);
  if (!s) return -1;
  if (!s->enc) {
    s->enc = static_cast<Encoder*>(MKallocI(sizeof(Encoder), 255));
    if (!s->enc) return -1;
  }
  InitEncoder(*s->enc);
  inputPosition = outputPosition = 0;
  return 0;
}

int LZWControl::Compress() {
  State* s = static_cast<State*>(state_);
  if (!s || !s->enc) return -1;
  Encoder& e = *s->enc;
  if (e.bad) return -1;
  if (e.finished) return kEnded;
  if (!output || outputLength < kMinOutput || outputPosition > outputLength || inputPosition > inputLength ||
      (!input && inputLength)) {
    e.bad = true;
    return -1;
  }
  if (e.queueLen) {
    DrainQueue(e, *this);
    if (outputPosition == outputLength) return e.queueLen ? kEncodeOutputFullPending : kEncodeOutputFull;
  }
  if (!e.started) {
    PutCode(e, *this, kClear, 9);
    e.started = true;
  }

  const uint8_t* in = input;
  const uint32_t inLen = inputLength;
  uint32_t pos = inputPosition;
  uint32_t prefix = e.prefix;
  while (pos < inLen) {
    if (prefix != kNoCode && outputLength - outputPosition >= kFastRoom) {
      pos = EncodeFast(e, *this, in, pos, inLen, prefix);
      prefix = e.prefix;
      continue;
    }
    uint32_t c = in[pos++];
    if (prefix == kNoCode) {
      if (e.pendingAdd != kNoCode) {
        // The reader makes this entry as it reads the next code; the same
        // string may be in the table already, then only the number is taken.
        uint32_t key = (e.pendingAdd << 8) | c, slot = 0;
        if (Lookup(e, key, &slot) == kNoCode)
          AddEntry(e, *this, key, slot);
        else
          AdvanceCode(e, *this);
        e.pendingAdd = kNoCode;
        if (outputPosition == outputLength) {
          e.prefix = c;
          inputPosition = pos;
          return e.queueLen ? kEncodeOutputFullPending : kEncodeOutputFull;
        }
      }
      prefix = c;
      continue;
    }
    uint32_t key = (prefix << 8) | c, slot = 0;
    uint32_t found = Lookup(e, key, &slot);
    if (found != kNoCode) {
      prefix = found;
      continue;
    }
    PutCode(e, *this, prefix, e.width);
    AddEntry(e, *this, key, slot);
    prefix = c;
    if (outputPosition == outputLength) {
      e.prefix = prefix;
      inputPosition = pos;
      return e.queueLen ? kEncodeOutputFullPending : kEncodeOutputFull;
    }
  }
  e.prefix = prefix;
  inputPosition = pos;

  // FinishCompress must find room for its bytes in this buffer. When it would
  // not, fill the buffer: write the string in progress now, as its prefix and
  // up to two literals when one code is not enough; only if that still falls
  // short, pad with Clear codes.
  if (outputLength - outputPosition < kFinalReserve) {
    if (e.prefix != kNoCode) {
      uint32_t needBits = 8 * (outputLength - outputPosition) - e.bitCount;
      uint32_t codes = (needBits + 8) / 9;
      uint8_t tail[4];
      uint32_t n = 0, head = e.prefix;
      while (n + 1 < codes && head >= 256) {
        tail[n++] = e.codeByte[head];
        head = e.codePrefix[head];
      }
      PutCode(e, *this, head, e.width);
      uint32_t last = head;
      while (n-- > 0) {
        uint32_t c = tail[n];
        // The entry the reader makes between the two codes (often the
        // string itself again: then only its number is taken).
        uint32_t key = (last << 8) | c, slot = 0;
        if (Lookup(e, key, &slot) == kNoCode)
          AddEntry(e, *this, key, slot);
        else
          AdvanceCode(e, *this);
        PutCode(e, *this, c, e.width);
        last = c;
      }
      e.pendingAdd = last;
      e.prefix = kNoCode;
    }
    if (outputPosition < outputLength) {
      uint32_t w = e.pendingAdd != kNoCode ? WidthAfterEarlyCode(e) : e.width;
      while (outputPosition < outputLength) {
        PutCode(e, *this, kClear, w);
        ClearEncoderTable(e);
        e.pendingAdd = kNoCode;
        w = 9;
      }
    }
    return e.queueLen ? kEncodeOutputFullPending : kEncodeOutputFull;
  }
  return kInputConsumed;
}

int LZWControl::FinishCompress() {
  State* s = static_cast<State*>(state_);
  if (!s || !s->enc) return -1;
  Encoder& e = *s->enc;
  if (e.finished) return 0;
  e.finished = true;
  if (e.bad || !output || outputPosition > outputLength) return -1;
  if (e.queueLen) DrainQueue(e, *this);
  if (!e.started) {
    PutCode(e, *this, kClear, 9);
    e.started = true;
  }
  uint32_t w = e.width;
  if (e.prefix != kNoCode) {
    PutCode(e, *this, e.prefix, e.width);
    e.pendingAdd = e.prefix;
    e.prefix = kNoCode;
  }
  if (e.pendingAdd != kNoCode) w = WidthAfterEarlyCode(e);
  PutCode(e, *this, kEoi, w);
  if (e.bitCount) PutCode(e, *this, 0, 8 - e.bitCount);
  // Compress keeps room for all of this; anything queued here was lost.
  return e.queueLen ? -1 : 0;
}
