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

  CLI11_PARSE(app, argc, argv);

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
  if (std::fflush(stdout) != 0) status = 1;
  return status;
}
