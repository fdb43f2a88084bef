// The operating system's test that a record's memory can be read.
#pragma once

#include <cstddef>

// True when size bytes at address can be read without faulting.
bool IsReadableMemory(const void* address, size_t size);
