#include "container/page_editing.h"

#include "container/tiff_directory.h"
#include "container/tiff_document.h"

void AppendToChain(TiffDirectory* anchor, TiffDirectory* dir) {
  TiffDirectory* last = anchor;
  while (last->next) last = last->next;
  last->next = dir;
  last->flags |= dirflag::kNextChanged;
  dir->parent = last;
  if (anchor->document) anchor->document->InvalidatePageIndex();
}

void AppendDirectory(TiffDocument* doc, TiffDirectory* dir) {
  if (!doc->root) {
    doc->root = dir;
    dir->parent = nullptr;
    doc->InvalidatePageIndex();
    return;
  }
  AppendToChain(doc->root, dir);
}
