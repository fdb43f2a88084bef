// Validation of the instance every entry point receives, and the attaching
// of the call's stream and progress object to it.
#pragma once

#include "container/tiff_document.h"
#include "platform/readable_memory.h"

// The instance, when it is present and its record readable; else null.
inline TiffDocument* Validate(void* instance) {
  if (!instance || !IsReadableMemory(instance, sizeof(TiffDocument))) return nullptr;
  return static_cast<TiffDocument*>(instance);
}

inline void Attach(TiffDocument* doc, HostStream* stream, DCallback* progress) {
  doc->stream = stream;
  doc->progress = progress;
}
