// Text classes of the runtime. Wide text is UTF-16; 8-bit text handed in is
// taken as UTF-8 when it is valid UTF-8 and as Latin-1 otherwise, so that old
// files with Latin-1 tags and new ones with UTF-8 tags both read right.
#include <cstring>
#include <new>

#include "platform/runtime.h"

namespace {

// Length in UTF-16 units of valid UTF-8 text, or -1 when it is not valid UTF-8.
int64_t Utf8Units(const unsigned char* s, uint32_t n) {
  int64_t units = 0;
  uint32_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    uint32_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      ++units;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return -1;
    }
    // The lead byte and its continuation bytes must all be there. A two-byte lead as the last byte
    // has n - i = 1 and extra = 1, so it is refused before s[i + 1] is read.
    if (n - i <= extra) return -1;
    for (uint32_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are invalid.
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    units += cp >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  return units;
}

}  // namespace

// Being noexcept, a null result makes the new expression yield null without running the
// constructor, so callers must check for it.
void* DStringW::operator new(size_t size) noexcept { return MKallocI(size, 255); }
void DStringW::operator delete(void* block) { MKfree(block); }

DStringW::DStringW() : data_(nullptr), length_(0), capacity_(0) {}
DStringW::~DStringW() { MKfree(data_); }

// The buffer and its capacity are kept for the next append.
void DStringW::Empty() {
  length_ = 0;
  if (data_) data_[0] = 0;
}

bool DStringW::Reserve(uint32_t capacity) {
  // The argument leaves out the terminator while capacity_ includes it, hence the strict
  // comparison: with capacity_ 6, a request for 5 fits and one for 6 reallocates to 7. When
  // growing fails, the old buffer and text stay as they were.
  if (capacity < capacity_) return true;
  uint64_t want = uint64_t(capacity) + 1;
  if (want > 0x7FFFFFFF) return false;
  auto* grown = static_cast<char16_t*>(MKreallocI(data_, want * sizeof(char16_t), 0));
  if (!grown) return false;
  data_ = grown;
  capacity_ = static_cast<uint32_t>(want);
  return true;
}

bool DStringW::Append(const char* text, uint32_t length) {
  if (!text || length == 0) return Reserve(length_);
  auto* s = reinterpret_cast<const unsigned char*>(text);
  // Measuring first lets the buffer grow once and picks the encoding for this call's bytes alone:
  // C3 A9 together become one unit, but split over two calls each byte is taken as Latin-1.
  int64_t units = Utf8Units(s, length);
  uint64_t add = units < 0 ? length : uint64_t(units);
  if (uint64_t(length_) + add > 0x7FFFFFFE || !Reserve(static_cast<uint32_t>(length_ + add))) return false;
  char16_t* out = data_ + length_;
  if (units < 0) {
    // Latin-1 byte values equal their code points, so widening is the whole conversion.
    for (uint32_t i = 0; i < length; ++i) *out++ = s[i];
  } else {
    uint32_t i = 0;
    while (i < length) {
      unsigned c = s[i];
      uint32_t cp;
      // Utf8Units has accepted the text, so the lead byte alone gives the length and the
      // continuation bytes need no checks here.
      uint32_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
      cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
      for (uint32_t k = 1; k <= extra; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      i += extra + 1;
      if (cp >= 0x10000) {
        // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200,
        // give 0xDE00.
        cp -= 0x10000;
        *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        *out++ = static_cast<char16_t>(cp);
      }
    }
  }
  length_ = static_cast<uint32_t>(out - data_);
  data_[length_] = 0;
  return true;
}

bool DStringW::AppendWide(const char16_t* text, uint32_t length) {
  if (!text || length == 0) return Reserve(length_);
  // text must not point into this string's own buffer, since Reserve may move that before the
  // copy.
  if (uint64_t(length_) + length > 0x7FFFFFFE || !Reserve(length_ + length)) return false;
  std::memcpy(data_ + length_, text, length * sizeof(char16_t));
  length_ += length;
  data_[length_] = 0;
  return true;
}

DString::DString() : data_(nullptr), length_(0), capacity_(0) {}

DString::DString(const DStringW& wide) : data_(nullptr), length_(0), capacity_(0) {
  const char16_t* w = wide.GetBuffer();
  uint32_t n = wide.GetLength();
  // Three bytes per unit is the worst case: a surrogate pair takes four bytes for two units. The
  // extra one is for the terminator.
  uint64_t bytes = uint64_t(n) * 3 + 1;
  data_ = static_cast<char*>(MKallocI(bytes, 255));
  // A failed allocation is not reported; the string is left with null data_ and length 0.
  if (!data_) return;
  capacity_ = static_cast<uint32_t>(bytes);
  char* out = data_;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      // The reverse of the split in Append: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (cp < 0x80) {
      *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out++ = static_cast<char>(0xC0 | (cp >> 6));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (cp >> 12));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (cp >> 18));
      *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  length_ = static_cast<uint32_t>(out - data_);
  *out = 0;
}

DString::~DString() { MKfree(data_); }

// Null text is stored as an empty string, whatever the length. If growing fails, the old content
// is kept.
bool DString::Assign(const char* text, uint32_t length) {
  if (!text) length = 0;
  // capacity_ counts the terminator, so even an empty first assignment allocates one byte and
  // data_ is not null afterwards.
  if (uint64_t(length) + 1 > capacity_) {
    auto* grown = static_cast<char*>(MKreallocI(data_, uint64_t(length) + 1, 0));
    if (!grown) return false;
    data_ = grown;
    capacity_ = length + 1;
  }
  if (length) std::memcpy(data_, text, length);
  data_[length] = 0;
  length_ = length;
  return true;
}

bool DString::Assign(const char* text) { return Assign(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0); }
