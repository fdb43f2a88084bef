// The host's property list (sorted by key, no key twice) and the follow-up
// operation list, edited in place with the runtime's memory functions.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

// Index of the key, or -1; *position (optional) receives where the key is or
// would be inserted.
int64_t IndexOfProperty(const PropertyList* list, uint32_t key, uint64_t* position);
Property* FindProperty(const PropertyList* list, uint32_t key);
// 1 on success, 0 when the list cannot grow.
int SetIntProperty(PropertyList* list, uint32_t key, int32_t value);
// Sets a text property to the first `length` bytes of text (null: empty text).
// 1 on success, 0 when memory ran out.
int SetTextProperty(PropertyList* list, uint32_t key, const char* text, uint32_t length);
void RemoveProperty(PropertyList* list, uint32_t key);
// Appends a follow-up operation; 1 on success, 0 when the list cannot grow
// (the caller must fail: the host would not know of the operation it owes).
int AppendOperation(OperationList* list, uint32_t code, uint64_t argument);

// Reads an integer property; false when absent or not an integer.
bool GetIntProperty(const PropertyList* list, uint32_t key, int32_t* value);
