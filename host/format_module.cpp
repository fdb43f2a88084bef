/*
 * Finds the format module, opens it and collects the function tables through which the host uses
 * it. Load picks the first candidate path that is readable and passes it to LoadFile; FromEntry
 * starts from an entry function already in the program. Both ways end in Init, which checks the
 * interface and fills one descriptor and one operations table per format. The object under
 * construction is moved to the caller after Init has succeeded, so a failed attempt is destroyed
 * on return and its library closed.
 */
#include "host/format_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "host/host_errors.h"
#include "host/property_list.h"

// The installed layout: the module in a private folder of the library
// directory, given relative to the folder of the host's executable.
#ifndef TIFFHOST_INSTALLED_MODULE_DIR
#define TIFFHOST_INSTALLED_MODULE_DIR "../lib/tiff-format-module"
#endif

namespace host {
namespace {

std::string ExecutableDir() {
  char buffer[PATH_MAX];
  // readlink does not terminate the text, so the returned length decides where it ends. If the
  // link cannot be read, dladdr names the binary that contains this function instead.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string exe;
  if (n > 0) {
    exe.assign(buffer, static_cast<size_t>(n));
  } else {
    Dl_info dl;
    if (::dladdr(reinterpret_cast<void*>(&ExecutableDir), &dl) && dl.dli_fname) exe = dl.dli_fname;
  }
  size_t slash = exe.rfind('/');
  // A name without a slash carries no folder, so the current directory stands in for it.
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

std::string WideText(const char16_t* text) {
  if (!text) return {};
  size_t n = 0;
  while (text[n]) ++n;
  return Utf16ToUtf8(std::u16string_view(text, n));
}

std::vector<std::string> ModuleCandidates(const std::string& explicitPath) {
  // An explicit path is the sole candidate: if it does not exist, the search fails rather than
  // loading some other module.
  if (!explicitPath.empty()) return {explicitPath};
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TIFFHOST_MODULE"); env && *env) return {env};
  std::string dir = ExecutableDir();
  std::vector<std::string> out{dir + "/" + kModuleFileName};
  out.push_back(dir + "/" TIFFHOST_INSTALLED_MODULE_DIR "/" + kModuleFileName);
  return out;
}

ResultCode FormatModule::Load(const std::string& explicitPath, std::unique_ptr<FormatModule>& out, std::string* error) {
  RegisterHostErrorTexts();
  out.reset();
  std::vector<std::string> candidates = ModuleCandidates(explicitPath);
  // The first readable file settles the matter; if it then fails to load, its error is returned
  // and later candidates are not tried.
  for (const std::string& c : candidates)
    if (Exists(c)) return LoadFile(c, out, error);
  if (error) {
    *error = "format module not found; looked for";
    for (const std::string& c : candidates) *error += " " + c;
  }
  return err::kModuleNotFound;
}

ResultCode FormatModule::LoadFile(const std::string& path, std::unique_ptr<FormatModule>& out, std::string* error) {
  RegisterHostErrorTexts();
  out.reset();
  auto fail = [&](ResultCode code, const std::string& why) {
    if (error) *error = path + ": " + why;
    return code;
  };
  std::unique_ptr<FormatModule> m(new (std::nothrow) FormatModule());
  if (!m) return fail(err::kOutOfMemory, "out of memory");
  // Set before Init, whose error messages begin with path_.
  m->path_ = path;
  // RTLD_LOCAL: the module's symbols stay its own, as with a real host.
  m->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle_) {
    // dlerror clears its message when called, so the result is kept and tested rather than asked
    // for twice.
    const char* why = ::dlerror();
    return fail(err::kModuleLoadFailed, why ? why : "dlopen failed");
  }
  auto getDllInfo = reinterpret_cast<GetDllInfoFn>(::dlsym(m->handle_, "fmt_GetDllInfo"));
  if (!getDllInfo) return fail(err::kModuleNoEntry, "no fmt_GetDllInfo");
  ResultCode r = m->Init(getDllInfo, error);
  if (rc::IsFailure(r)) return r;
  out = std::move(m);
  return rc::kOk;
}

// handle_ stays null on this path, so the destructor has no library to close.
ResultCode FormatModule::FromEntry(GetDllInfoFn getDllInfo, const std::string& name,
                                   std::unique_ptr<FormatModule>& out, std::string* error) {
  RegisterHostErrorTexts();
  out.reset();
  std::unique_ptr<FormatModule> m(new (std::nothrow) FormatModule());
  if (!m) {
    if (error) *error = name + ": out of memory";
    return err::kOutOfMemory;
  }
  m->path_ = name;
  ResultCode r = m->Init(getDllInfo, error);
  if (rc::IsFailure(r)) return r;
  out = std::move(m);
  return rc::kOk;
}

ResultCode FormatModule::Init(GetDllInfoFn getDllInfo, std::string* error) {
  auto fail = [&](ResultCode code, const std::string& why) {
    if (error) *error = path_ + ": " + why;
    return code;
  };
  // The size goes in before the call so that the module can tell how large a record it was given.
  info_.size = sizeof(ModuleInfo);
  ResultCode r = getDllInfo(&info_);
  if (rc::IsFailure(r)) return fail(r, "fmt_GetDllInfo failed with " + DescribeResult(r));
  // The upper 16 bits of the version must be 3, so 0x00030001 passes and 0x00040000 does not. More
  // formats than the host knows are accepted, and the extra ones are never queried.
  if ((info_.version >> 16) != 3 || info_.formatCount < format::kCount || !info_.getFormatInfo)
    return fail(err::kModuleIncompatible, "interface version " + HexCode(info_.version) + ", " +
                                              std::to_string(info_.formatCount) + " formats");
  for (uint32_t i = 0; i < format::kCount; ++i) {
    descriptors_[i].size = sizeof(FormatDescriptor);
    operations_[i].size = sizeof(FormatOperations);
    r = info_.getFormatInfo(i, &descriptors_[i], &operations_[i]);
    if (rc::IsFailure(r)) return fail(r, "GetFormatInfo(" + std::to_string(i) + ") failed with " + DescribeResult(r));
    const FormatOperations& ops = operations_[i];
    // These five operations can be called without a null test once loading has succeeded. Other
    // entries of the table are not checked here, so a caller has to test them before use.
    if (!ops.probe || !ops.createInstance || !ops.destroyInstance || !ops.getPageCount || !ops.getPageInfo)
      return fail(err::kModuleIncompatible, "format " + std::to_string(i) + " lacks a reading operation");
  }
  return rc::kOk;
}

// The operation tables hold addresses inside the library, so copies of those pointers must not be
// called after this object is gone.
FormatModule::~FormatModule() {
  // Unloading runs the module's unload code, which removes its error texts.
  if (handle_) ::dlclose(handle_);
}

}  // namespace host
