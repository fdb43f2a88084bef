// Host-side work on a PropertyList. The module grows and edits
// the same list, so its memory comes only from MKallocI/MKreallocI/MKfree and
// its invariant holds after every call: sorted by key as unsigned 32-bit
// numbers, no key twice; the list owns each text's DStringW and each block.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/host_abi.h"

namespace host {

// The property with the key, or null.
Property* FindProperty(PropertyList& list, uint32_t key);
const Property* FindProperty(const PropertyList& list, uint32_t key);

// Integer property (type 4, value in the low 32 bits). False when the list
// cannot grow; the list is then unchanged.
bool SetIntProperty(PropertyList& list, uint32_t key, uint32_t value);
// Text property (type 2) from UTF-16 or from UTF-8 text.
bool SetTextProperty(PropertyList& list, uint32_t key, std::u16string_view text);
bool SetTextPropertyUtf8(PropertyList& list, uint32_t key, std::string_view text);
// Removes the key if present; true when it was.
bool RemoveProperty(PropertyList& list, uint32_t key);

// Releases every text and block; count 0, the element memory stays for reuse.
void ClearProperties(PropertyList& list);
// ClearProperties, then the element memory too: pointer, count, capacity 0.
void FreeProperties(PropertyList& list);

// The properties in key order.
inline std::span<Property> Properties(PropertyList& list) { return {list.elements, static_cast<size_t>(list.count)}; }
inline std::span<const Property> Properties(const PropertyList& list) {
  return {list.elements, static_cast<size_t>(list.count)};
}

// Value of an integer property; text of a text property (empty otherwise).
inline uint32_t IntValue(const Property& p) { return static_cast<uint32_t>(p.value); }
std::u16string_view TextValue(const Property& p);
std::string TextValueUtf8(const Property& p);

// True when the list keeps its invariant (sorted, unique, count <= capacity).
bool PropertiesWellFormed(const PropertyList& list);

// The key as its four characters when all are printable ASCII ("BPP " keeps
// its blank), else "0x" and eight hex digits.
std::string KeyName(uint32_t key);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace host
