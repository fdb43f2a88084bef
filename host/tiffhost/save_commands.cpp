// tiffhost save IN -o OUT.tif [--append] [save options]
// tiffhost insert --at N IN FILE.tif [save options]
// tiffhost delete FILE.tif FIRST [COUNT]
// tiffhost move FILE.tif FIRST COUNT DEST
//
// Saving: the input image is read, the options go into the target's property
// list, the module's PrepareSave tells the pixel format, the host converts
// into it and the module writes the page from the converted rows.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/document.h"
#include "host/host_errors.h"
#include "host/image_readers.h"
#include "host/progress.h"
#include "host/save_preparation.h"
#include "host/tiffhost/commands.h"

namespace tiffhost {
namespace {

// Reads IN and makes the page the module asks for in target. The input's
// pixels may stay in a mapping of the file (unless mayMap is false) and in
// red-first order, for a save that wants them so. With png (IN is a PNG
// file), only its header is read at first: when the page takes the pixels
// as they decode, *pending is set and the rows are left for png's ReadRows,
// else they are decoded here.
bool PreparePage(const host::FormatModule& module, const std::string& input, const host::SaveOptions& options,
                 host::ImageBuffer& target, bool mayMap = true, host::PngRowReader* png = nullptr,
                 bool* pending = nullptr) {
  host::ImageBuffer source;
  std::string why;
  ResultCode r;
  host::ReadLeeway leeway;
  leeway.redFirst = true;
  leeway.mapFile = mayMap;
  if (pending) *pending = false;
  if (input == kStandardStream) {
    host::ByteBuffer bytes;
    r = ReadStandardInput(bytes, &why);
    if (!rc::IsFailure(r))
      r = host::ReadImageBytes(bytes.data(), static_cast<size_t>(bytes.size()), source, &why,
                               host::kDefaultPixelLimit, &leeway);
  } else if (png) {
    r = png->Open(input, source, &why, host::kDefaultPixelLimit, &leeway);
  } else {
    r = host::ReadImageFile(input, source, &why, host::kDefaultPixelLimit, &leeway);
  }
  auto readFailed = [&](ResultCode code) {
    std::fprintf(stderr, "tiffhost: %s: %s: %s\n", InputName(input).c_str(), why.c_str(),
                 host::DescribeResult(code).c_str());
    return false;
  };
  if (rc::IsFailure(r)) return readFailed(r);
  if (!host::FillSaveProperties(target.properties(), options, &why)) {
    std::fprintf(stderr, "tiffhost: save options: %s\n", why.c_str());
    return false;
  }
  host::SaveOperations ops;
  r = host::PrepareSaveTarget(module, target, ops);
  if (rc::IsFailure(r)) {
    PrintFailure(InputName(input) + ": save preparation", r);
    return false;
  }
  if (png) {
    if (pending && host::TakesSourceAsIs(source, target, ops.list, leeway.redFirst)) {
      *pending = true;
    } else if (rc::IsFailure(r = png->ReadRows(nullptr, &why))) {
      return readFailed(r);
    }
  }
  std::vector<std::string> notes;
  host::TerminalProgress progress("convert");
  r = host::ConvertForSaveTakingSource(source, target, ops.list, &notes, &progress, leeway.redFirst);
  for (const std::string& note : notes)
    std::fprintf(stderr, "tiffhost: %s: %s\n", InputName(input).c_str(), note.c_str());
  if (rc::IsFailure(r)) {
    PrintFailure(InputName(input) + ": conversion for saving", r);
    return false;
  }
  return true;
}

}  // namespace

int RunSave(const host::FormatModule& module, const std::string& input, const std::string& output, bool append,
            const host::SaveOptions& options) {
  std::error_code ec;
  // A new OUT is truncated before the page is written: an input that is the
  // same file must be read into memory, not mapped.
  const bool sameFile = input != kStandardStream && std::filesystem::equivalent(input, output, ec);
  const bool outExists = std::filesystem::exists(output, ec);
  const bool existing = append && outExists;
  // A PNG saved into a file that does not exist yet is decoded on a second
  // thread while the module encodes the rows decoded so far; a damaged PNG
  // then fails the save, and the new file is removed.
  host::PngRowReader png;
  const bool streamable = !outExists && input != kStandardStream && host::PngRowReader::IsPng(input);
  bool pending = false;
  host::ImageBuffer page;
  if (!PreparePage(module, input, options, page, !sameFile, streamable ? &png : nullptr, &pending)) return 1;
  host::RowGate gate;
  ResultCode decoded = rc::kOk;
  std::string decodeWhy;
  std::thread decoder;
  if (pending) decoder = std::thread([&] { decoded = png.ReadRows(&gate, &decodeWhy); });
  // Joined on every way out, before the page's memory goes.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{decoder};
  std::unique_ptr<host::Document> doc;
  ResultCode r =
      existing ? host::Document::OpenFile(module, output, true, doc) : host::Document::CreateFile(module, output, doc);
  if (rc::IsFailure(r)) {
    gate.Fail(r);  // nothing will take the rows
    PrintFailure(output, r);
    return 1;
  }
  if (existing) {
    uint32_t count = 0;
    r = doc->PageCount(&count);
    if (rc::IsFailure(r)) {
      PrintFailure(output + ": page count", r);
      return 1;
    }
  }
  host::TerminalProgress progress("save");
  r = doc->SavePages({&page}, &progress, pending ? &gate : nullptr);
  if (decoder.joinable()) decoder.join();
  if (rc::IsFailure(decoded) || rc::IsFailure(r)) {
    if (rc::IsFailure(decoded)) {
      std::fprintf(stderr, "tiffhost: %s: %s: %s\n", InputName(input).c_str(), decodeWhy.c_str(),
                   host::DescribeResult(decoded).c_str());
    } else {
      PrintFailure(output + ": save", r);
    }
    if (!existing) {
      // A new file that did not get its page is no TIFF worth keeping.
      doc.reset();
      std::filesystem::remove(output, ec);
    }
    return 1;
  }
  return 0;
}

int RunInsert(const host::FormatModule& module, int32_t at, const std::string& input, const std::string& file,
              const host::SaveOptions& options) {
  host::ImageBuffer page;
  if (!PreparePage(module, input, options, page)) return 1;
  std::unique_ptr<host::Document> doc;
  ResultCode r = host::Document::OpenFile(module, file, true, doc);
  if (rc::IsFailure(r)) {
    PrintFailure(file, r);
    return 1;
  }
  uint32_t count = 0;
  r = doc->PageCount(&count);
  if (rc::IsFailure(r)) {
    PrintFailure(file + ": page count", r);
    return 1;
  }
  host::TerminalProgress progress("insert");
  r = doc->InsertPages(at, {&page}, &progress);
  if (rc::IsFailure(r)) {
    PrintFailure(file + ": insert at " + std::to_string(at), r);
    return 1;
  }
  return 0;
}

namespace {

bool OpenForEditing(const host::FormatModule& module, const std::string& file, std::unique_ptr<host::Document>& doc) {
  ResultCode r = host::Document::OpenFile(module, file, true, doc);
  if (rc::IsFailure(r)) {
    PrintFailure(file, r);
    return false;
  }
  uint32_t count = 0;
  r = doc->PageCount(&count);
  if (rc::IsFailure(r)) {
    PrintFailure(file + ": page count", r);
    return false;
  }
  return true;
}

}  // namespace

int RunDelete(const host::FormatModule& module, const std::string& file, int32_t first, uint32_t count) {
  std::unique_ptr<host::Document> doc;
  if (!OpenForEditing(module, file, doc)) return 1;
  host::TerminalProgress progress("delete");
  ResultCode r = doc->DeletePages(first, count, &progress);
  if (rc::IsFailure(r)) {
    PrintFailure(file + ": delete " + std::to_string(first) + " " + std::to_string(count), r);
    return 1;
  }
  return 0;
}

int RunMove(const host::FormatModule& module, const std::string& file, int32_t first, uint32_t count,
            uint32_t destination) {
  std::unique_ptr<host::Document> doc;
  if (!OpenForEditing(module, file, doc)) return 1;
  ResultCode r = doc->MovePages(first, count, destination, nullptr);
  if (rc::IsFailure(r)) {
    PrintFailure(
        file + ": move " + std::to_string(first) + " " + std::to_string(count) + " " + std::to_string(destination), r);
    return 1;
  }
  return 0;
}

}  // namespace tiffhost
