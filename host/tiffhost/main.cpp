// tiffhost: the reference host's command-line program.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/format_module.h"
#include "host/host_errors.h"
#include "host/tiffhost/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"tiffhost: reference host of the TIFF/DNG format module"};
  app.fallthrough();  // options of the program may follow the command
  app.require_subcommand(1);
  std::string modulePath;
  app.add_option("--module", modulePath,
                 "format module to load (default: $TIFFHOST_MODULE, else libformat_tiff.so beside tiffhost, "
                 "else the install prefix's library folder)");

  CLI::App* probe = app.add_subcommand("probe", "identification result of each file with both formats");
  std::vector<std::string> probeFiles;
  probe->add_option("FILE", probeFiles, "files to identify")->required();

  CLI::App* info = app.add_subcommand("info", "page count and the description of every page");
  std::string infoFile;
  bool json = false;
  info->add_flag("--json", json, "print one JSON object");
  info->add_option("FILE", infoFile, "file to describe")->required();

  CLI::App* convert = app.add_subcommand(
      "convert",
      "page N (default 0) of each file to PNG, or to PNM/PAM when OUT ends in .pnm, .pgm, .ppm or .pam; with --all "
      "or several files OUT is a folder and the files are named BASE-PAGE.png (or .pam)");
  tiffhost::ConvertOptions convertOptions;
  uint64_t maxImageMiB = host::kDefaultPixelLimit >> 20;
  CLI::Option* pageOption = convert->add_option("--page", convertOptions.page, "page to convert (default 0)");
  convert->add_flag("--all", convertOptions.all, "convert every page")->excludes(pageOption);
  convert->add_option("--jobs", convertOptions.jobs, "files converted at once, each in its own thread (default 1)")
      ->check(CLI::Range(1u, 1024u));
  convert
      ->add_option("--format", convertOptions.format, "type of the files written into a folder: png (default) or pam")
      ->check(CLI::IsMember({"png", "pam"}));
  convert
      ->add_option("--max-image-mib", maxImageMiB,
                   "refuse pages whose pixels would take more than this many MiB (default 1024)")
      ->check(CLI::Range(uint64_t(1), uint64_t(1) << 24));
  convert->add_option("FILE", convertOptions.files, "files to convert")->required();
  convert->add_option("-o,--output", convertOptions.out, "output file, or folder with --all or several files")
      ->required();

  CLI11_PARSE(app, argc, argv);
  convertOptions.maxPixelBytes = maxImageMiB << 20;

  host::RegisterHostErrorTexts();
  std::unique_ptr<host::FormatModule> module;
  std::string why;
  ResultCode r = host::FormatModule::Load(modulePath, module, &why);
  if (rc::IsFailure(r)) {
    std::fprintf(stderr, "tiffhost: %s: %s\n", why.c_str(), host::DescribeResult(r).c_str());
    return 1;
  }
  int status = 1;
  if (*probe) status = tiffhost::RunProbe(*module, probeFiles);
  if (*info) status = tiffhost::RunInfo(*module, infoFile, json);
  if (*convert) status = tiffhost::RunConvert(*module, convertOptions);
  if (std::fflush(stdout) != 0) status = 1;
  return status;
}
