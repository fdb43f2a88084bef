// tiffhost info [--json] FILE: page count, then per page its pixel kind, size,
// bit count, colours used and every property.
//
// One instance and one reused image record for all pages (its property list
// cleared between pages), output built in a buffer: 100,000 pages take well
// under a second.
#include <charconv>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/document.h"
#include "host/host_errors.h"
#include "host/image_buffer.h"
#include "host/property_list.h"
#include "host/tiffhost/commands.h"

namespace tiffhost {
namespace {

class Output {
 public:
  ~Output() { Flush(); }
  Output& operator<<(std::string_view s) {
    buffer_.append(s);
    if (buffer_.size() > (1u << 20)) Flush();
    return *this;
  }
  Output& operator<<(uint64_t v) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    return *this << std::string_view(digits, static_cast<size_t>(end - digits));
  }
  Output& operator<<(uint32_t v) { return *this << uint64_t(v); }
  Output& operator<<(int32_t v) {
    if (v < 0) return *this << "-" << uint64_t(-int64_t(v));
    return *this << uint64_t(v);
  }
  void Flush() {
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

// A JSON string literal. Plain printable ASCII (every key, most texts) is
// quoted as it is; anything else goes through nlohmann, which escapes it and
// replaces invalid UTF-8 (none should reach here) instead of failing.
std::string JsonString(const std::string& s) {
  bool plain = true;
  for (unsigned char c : s) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain) return "\"" + s + "\"";
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Text as a host shows it: up to the first zero character (the module may keep
// the TIFF value's terminating zero in the count).
std::string DisplayText(const Property& p) {
  std::u16string_view text = host::TextValue(p);
  size_t zero = text.find(u'\0');
  if (zero != std::u16string_view::npos) text = text.substr(0, zero);
  return host::Utf16ToUtf8(text);
}

void JsonProperties(Output& out, const PropertyList& list) {
  out << "{";
  bool first = true;
  for (const Property& p : host::Properties(list)) {
    if (!first) out << ", ";
    first = false;
    out << JsonString(host::KeyName(p.key)) << ": ";
    if (p.type == proptype::kInteger)
      out << host::IntValue(p);
    else if (p.type == proptype::kText)
      out << JsonString(DisplayText(p));
    else
      out << "null";  // memory blocks and unknown types have no printable value
  }
  out << "}";
}

void TextProperties(Output& out, const PropertyList& list) {
  for (const Property& p : host::Properties(list)) {
    out << "  " << host::KeyName(p.key) << " = ";
    if (p.type == proptype::kInteger)
      out << host::IntValue(p);
    else if (p.type == proptype::kText)
      out << JsonString(DisplayText(p));
    else if (p.type == proptype::kBlock)
      out << "(memory block)";
    else
      out << "(type " << p.type << ")";
    out << "\n";
  }
}

// One file into out; false when the file or one of its pages failed. With
// named, the JSON object starts with the file's name, and a file that cannot be
// opened still gets its object (with the failure as its result) so that the
// array stands for every file given.
bool DescribeFile(const host::FormatModule& module, const std::string& file, bool json, bool named, Output& out,
                  bool& opened) {
  opened = false;
  std::unique_ptr<host::MemoryStream> input;
  std::unique_ptr<host::Document> doc;
  const std::string name = InputName(file);
  ResultCode r = OpenInput(module, file, input, doc);
  if (rc::IsFailure(r)) {
    PrintFailure(name, r);
    if (json && named)
      out << "{\"file\": " << JsonString(file) << ", \"pages\": 0, \"result\": " << r << ", \"pageInfo\": []}";
    return false;
  }
  opened = true;
  bool ok = true;
  uint32_t pages = 0;
  ResultCode countResult = doc->PageCount(&pages);
  if (rc::IsFailure(countResult)) {
    PrintFailure(name + ": page count", countResult);
    ok = false;
  }

  if (json) {
    out << "{";
    if (named) out << "\"file\": " << JsonString(file) << ", ";
    out << "\"pages\": " << pages << ", \"result\": " << countResult << ", \"pageInfo\": [";
  } else {
    out << name << ": " << host::WideText(doc->descriptor().longName) << ", " << pages
        << (pages == 1 ? " page" : " pages");
    if (countResult) out << " (result " << host::DescribeResult(countResult) << ")";
    out << "\n";
  }

  host::ImageBuffer image;
  for (uint32_t page = 0; page < pages; ++page) {
    image.Reset();
    ResultCode pr = doc->PageInfo(static_cast<int32_t>(page), image);
    if (rc::IsFailure(pr)) {
      PrintFailure(name + ": page " + std::to_string(page), pr);
      ok = false;
    }
    const HostImage& h = image.image();
    if (json) {
      out << (page ? ", " : "") << "{\"page\": " << page << ", \"result\": " << pr << ", \"pixelKind\": " << h.pixelKind
          << ", \"width\": " << h.width << ", \"height\": " << h.height << ", \"bitCount\": " << uint32_t(h.bitCount)
          << ", \"coloursUsed\": " << h.coloursUsed << ", \"properties\": ";
      JsonProperties(out, image.properties());
      out << "}";
    } else {
      out << "page " << page << ": pixel kind " << h.pixelKind << ", " << h.width << " x " << h.height << ", "
          << uint32_t(h.bitCount) << " bits per pixel, " << h.coloursUsed << " colours used";
      if (pr) out << " (result " << host::DescribeResult(pr) << ")";
      out << "\n";
      TextProperties(out, image.properties());
    }
  }
  if (json) out << "]}";
  return ok;
}

}  // namespace

int RunInfo(const host::FormatModule& module, const std::vector<std::string>& files, bool json) {
  Output out;
  const bool several = files.size() > 1;
  bool ok = true, opened = false;
  if (json && several) out << "[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (json && several && i) out << ",\n";
    // Messages on standard error come in order with the lines of earlier files.
    out.Flush();
    std::fflush(stdout);
    ok = DescribeFile(module, files[i], json, several, out, opened) && ok;
  }
  if (json && (several || opened)) out << (several ? "]\n" : "\n");
  out.Flush();
  return ok ? 0 : kExitFailure;
}

}  // namespace tiffhost
