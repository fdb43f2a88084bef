// The module's face towards the host: the one export, the two format
// descriptors with their operation tables, and the registration of the
// module's error texts while it is loaded.
#include "platform/host_abi.h"
#include "platform/runtime.h"
#include "plugin/operations.h"
#include "plugin/parameter_tables.h"

namespace {

constexpr uint32_t kInterfaceVersion = 0x00030001;
constexpr uint32_t kFacility = 102;

// Static storage keeps this record's address valid for as long as the module stays loaded, since
// the host receives only a pointer to it.
const uint8_t kEmptyList[8] = {};

// Each code is the low 16 bits of a result code: 0x82662710 splits into facility 0x66 (102) and
// code 0x2710. The matching warning 0x42662710 has the same facility and code. Rows need not be in
// numeric order.
const DS_ECodeDescription kErrorTexts[12] = {
    {0x2710, "Position Out of File"},
    {0x2711, "TIFF Directory Corrupted"},
    {0x2716, "TIFF SubDirectory Corrupted"},
    {0x2712, "Need More Buffer"},
    {0x2713, "Palette Corrupted"},
    {0x2714, "Image not Found"},
    {0x2715, "Stream Corrupted"},
    {0x2717, "Decompress Initialization Error"},
    {0x2718, "Decompress Error"},
    {0x2719, "Compress Initialization Error"},
    {0x271a, "Compress Error"},
    {0x271b, "Incorrect Coding Scheme"},
};

// Pixel kind -> image type that stands for it.
const TypePair kSaveTypes[6] = {{1, 1}, {2, 9}, {3, 10}, {4, 13}, {5, 16}, {6, 21}};
// Image type -> image type written instead.
const TypePair kTypeReductions[13] = {{2, 5},   {3, 5},   {4, 5},   {6, 9},   {7, 9},   {8, 9},  {11, 10},
                                      {12, 10}, {14, 13}, {15, 13}, {22, 21}, {23, 21}, {24, 21}};

ResultCode ModuleHook(void*, void*) { return rc::kOk; }

// Runs when the module is loaded, before the host can call the export. The result is ignored, so a
// failed registration does not stop the load. The literal 12 must follow the size of kErrorTexts.
__attribute__((constructor)) void RegisterErrorTexts() {
  RegisterFacilityErrorInfo(kFacility, kErrorTexts, 12, "FormatTiff");
}

// Withdraws the table at unload, because its texts live in the module's own memory and disappear
// with it.
__attribute__((destructor)) void UnregisterErrorTexts() { UnRegisterFacilityErrorInfo(kFacility); }

// Either record may be null and is then skipped. The descriptor is filled before the operations
// size is checked, so a kRecordTooSmall result can still leave a completed descriptor behind.
ResultCode GetFormatInfo(uint32_t index, FormatDescriptor* descriptor, FormatOperations* operations) {
  // Index 0 is DNG and 1 is TIFF; the limit must agree with formatCount in fmt_GetDllInfo.
  if (index > 1) return rc::kBadFormatIndex;
  const bool tiff = index == 1;
  if (descriptor) {
    // The caller sets size beforehand; a larger record is accepted, and only the fields known here
    // are written.
    if (descriptor->size < sizeof(FormatDescriptor)) return rc::kRecordTooSmall;
    if (tiff) {
      descriptor->formatId = kFormatIdTiff;
      descriptor->longName = u"TIFF - Tag Image File Format";
      descriptor->patterns = u"*.tif;*.tiff";
      descriptor->title = u"TIFF Files";
      descriptor->mimeType = u"image/tiff";
      descriptor->saveTypeCount = 6;
      descriptor->saveTypes = kSaveTypes;
      descriptor->reductionCount = 13;
      descriptor->reductions = kTypeReductions;
      // Image type 16 is the one kSaveTypes pairs with pixel kind 5, kBgr.
      descriptor->defaultSaveType = 16;
      descriptor->getParameters = GetParametersTiff;
    } else {
      descriptor->formatId = kFormatIdDng;
      descriptor->longName = u"DNG - Digital Negative File Format";
      descriptor->patterns = u"*.dng";
      descriptor->title = u"DNG Files";
      descriptor->mimeType = u"image/dng";
      descriptor->getParameters = GetParametersDng;
    }
  }
  if (operations) {
    if (operations->size < sizeof(FormatOperations)) return rc::kRecordTooSmall;
    // Both formats share the instance, page count and load functions; only probing and page
    // information differ.
    operations->probe = tiff ? ProbeTiff : ProbeDng;
    operations->createInstance = CreateInstance;
    operations->destroyInstance = DestroyInstance;
    operations->getPageCount = GetPageCount;
    operations->getPageInfo = tiff ? GetPageInfoTiff : GetPageInfoDng;
    operations->loadPage = LoadPage;
    if (tiff) {
      // DNG is read-only: its table offers nothing that changes a stream.
      operations->reserved = nullptr;
      operations->prepareSave = PrepareSave;
      operations->savePages = SavePages;
      operations->insertPages = InsertPages;
      operations->deletePages = DeletePages;
      operations->movePages = MovePages;
    }
  }
  return rc::kOk;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ResultCode fmt_GetDllInfo(ModuleInfo* info) {
  // The null test must come first because size is read through the pointer. A short record yields
  // kInvalidArgument here, not kRecordTooSmall.
  if (!info || info->size < sizeof(ModuleInfo)) return rc::kInvalidArgument;
  info->version = kInterfaceVersion;
  info->reserved0 = 0;
  info->formatCount = 2;
  info->emptyList = kEmptyList;
  info->reserved1 = 0;
  info->hook1 = ModuleHook;
  info->hook2 = ModuleHook;
  info->getFormatInfo = GetFormatInfo;
  return rc::kOk;
}
