/*
 * Implements the plug-in calls that identify a file, manage an instance, describe pages and load
 * one. Calls on an instance run Validate first, and those that take a stream then run Attach, so
 * the reading code finds the stream through the document. The work itself is done elsewhere, and
 * its result code is handed back.
 */
#include "plugin/operations.h"

#include "container/property_list.h"
#include "container/tiff_document.h"
#include "plugin/instance.h"
#include "reading/page_information.h"
#include "reading/page_load.h"

uint32_t ProbeTiff(HostStream* stream) { return Identify(stream, nullptr); }

uint32_t ProbeDng(HostStream* stream) {
  int32_t dng = 0;
  uint32_t result = Identify(stream, &dng);
  // Only 1 and 2 are remapped, so a result of 4 stays 4 even when the DNG test found nothing.
  if (!dng && (result == 1 || result == 2)) return 3;
  return result;
}

ResultCode CreateInstance(int32_t mode, void** instance) {
  if (!instance) return rc::kInvalidArgument;
  *instance = CreateDocument(mode);
  return rc::kOk;
}

ResultCode DestroyInstance(void* instance) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  DestroyDocument(doc);
  return rc::kOk;
}

ResultCode GetPageCount(void* instance, HostStream* stream, uint32_t* count) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, nullptr);
  return doc->LoadPageTree(count);
}

ResultCode GetPageInfoTiff(void* instance, int32_t page, HostStream* stream, HostImage* image) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, nullptr);
  return DescribePage(doc, page, image);
}

ResultCode GetPageInfoDng(void* instance, int32_t page, HostStream* stream, HostImage* image) {
  ResultCode result = GetPageInfoTiff(instance, page, stream, image);
  // Set after the shared TIFF description so the DNG identifier is written last. A description
  // that failed for another reason than kInvalidArgument still gets it.
  if (result != rc::kInvalidArgument && image && image->properties)
    SetIntProperty(image->properties, key::kFormat, int32_t(kFormatIdDng));
  return result;
}

ResultCode LoadPage(void* instance, int32_t page, HostStream* stream, HostImage* image, OperationList* followUps,
                    DCallback* progress) {
  TiffDocument* doc = Validate(instance);
  if (!doc) return rc::kInvalidArgument;
  Attach(doc, stream, progress);
  if (!stream) return rc::kInvalidArgument;
  return LoadPageOperation(doc, page, image, followUps);
}

