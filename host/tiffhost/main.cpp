// tiffhost: the reference host's command-line program.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/format_module.h"
#include "host/host_errors.h"
#include "host/save_preparation.h"
#include "host/tiffhost/commands.h"

namespace {

// The save options shared by save and insert, parsed into raw strings first
// and checked after CLI11 has run.
struct SaveArguments {
  // Filled in two ways: --predictor, --dither, --gray-palette and --thumbnail are bound straight
  // to its fields and set during parsing, while everything else waits in the raw members below
  // until Finish copies it over.
  host::SaveOptions options;
  std::string compression, dpi;
  std::vector<std::string> texts;
  // The zeros are placeholders. Finish copies one of these numbers only when its option was given,
  // so an absent option leaves the SaveOptions default in force.
  uint32_t type = 0, quality = 0, level = 0, photometric = 0;
  bool fax2d = false, faxEol = false;
  // Null until Add runs. Finish tests typeOption alone to learn whether Add was called, so all
  // four have to be set together there. The objects belong to the CLI::App.
  CLI::Option *typeOption = nullptr, *qualityOption = nullptr, *levelOption = nullptr, *photometricOption = nullptr;

  // CLI11 keeps references to the members bound here and writes through them during parse, so this
  // object must stay at its address and outlive the parsing. Range and membership checks run
  // inside parse and end as usage errors; what they cannot express is left to Finish.
  void Add(CLI::App* app) {
    typeOption = app->add_option("--type", type, "image type (ITYP): 1, 5, 9, 10, 13, 16 (default) or 21")
                     ->check(CLI::IsMember({1u, 5u, 9u, 10u, 13u, 16u, 21u}));
    app->add_option("--compression", compression,
                    "compression (COMP): a number, or none, lzw, deflate, packbits, jpeg, g3, g4, mh");
    qualityOption = app->add_option("--quality", quality, "JPEG quality (JQLT), 1 to 100")->check(CLI::Range(1u, 100u));
    levelOption = app->add_option("--level", level, "Deflate level (CLEV), 1 to 10")->check(CLI::Range(1u, 10u));
    app->add_flag("--predictor", options.predictor, "horizontal predictor (PRED) with LZW or Deflate");
    app->add_option("--dpi", dpi, "resolution X[,Y] in dots per inch (DPIX, DPIY)");
    photometricOption =
        app->add_option("--photometric", photometric, "bilevel pages: 0 white is zero (default), 1 black is zero");
    app->add_flag("--dither", options.dither, "Floyd-Steinberg dithering where colours are reduced (DITH)");
    app->add_flag("--gray-palette", options.grayPalette, "4-bit pages: grey levels instead of a colour palette (GRAY)");
    // A vector option would otherwise go on taking the words after it, so in "--text TX00=a
    // in.png" the image name would end up as a second text. With extra arguments off, each --text
    // takes one value and is repeated for more.
    app->add_option("--text", texts,
                    "KEY=VALUE with KEY one of TX00 TX01 TX02 TX03 TX04 TX05 TT01 TT02 TT03 (repeatable)")
        ->allow_extra_args(false);
    app->add_flag("--thumbnail", options.thumbnail, "mark the page as a reduced image (THUM)");
    app->add_flag("--fax-2d", fax2d, "g3: two-dimensional coding (G32D; T4Options bit 0)");
    app->add_flag("--fax-eol", faxEol, "g3: fill bits so that EOL codes end on a byte (EOL ; T4Options bit 2)");
  }

  // False (with a message) for a value CLI11 could not check.
  bool Finish() {
    if (!typeOption) return true;  // not declared (see SaveOptionsWanted)
    // An Option converts to true when it was present on the command line. Testing that instead of
    // the value keeps "--photometric 0" distinct from no --photometric at all.
    if (*typeOption) options.imageType = type;
    if (*qualityOption) options.quality = quality;
    if (*levelOption) options.level = level;
    if (*photometricOption) options.photometric = photometric;
    if (fax2d) options.twoDimensional = 1;
    if (faxEol) options.byteAlignedEol = 1;
    // An empty string counts as not given, here and for --dpi, so --compression "" leaves the
    // default and is no error.
    if (!compression.empty()) {
      uint32_t value = 0;
      if (!host::ParseCompression(compression, value)) {
        std::fprintf(stderr, "tiffhost: --compression %s: not a compression\n", compression.c_str());
        return false;
      }
      options.compression = value;
    }
    if (!dpi.empty()) {
      // "300,600" gives x 300 and y 600; "300" has no comma, so substr takes the whole string and
      // x serves for both axes. "300," fails on its empty second part, and "300,600,1" because the
      // rest after the first comma is not all digits.
      size_t comma = dpi.find(',');
      auto number = [](const std::string& s, uint32_t& v) {
        // The digit test and the limit of six characters run before stoul, so it cannot throw and
        // the largest value, 999999, fits in 32 bits. Signs, spaces and fractions are refused
        // here, a zero on the return below.
        if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        v = uint32_t(std::stoul(s));
        return v > 0;
      };
      uint32_t x = 0, y = 0;
      if (!number(dpi.substr(0, comma), x) || (comma != std::string::npos && !number(dpi.substr(comma + 1), y))) {
        std::fprintf(stderr, "tiffhost: --dpi %s: expected X or X,Y in dots per inch\n", dpi.c_str());
        return false;
      }
      options.dpiX = x;
      options.dpiY = comma == std::string::npos ? x : y;
    }
    const auto& keys = host::SaveTextKeys();
    for (const std::string& t : texts) {
      // Only the first equals sign splits, so "TX00=a=b" is key TX00 with the value "a=b", and
      // "TX00=" is accepted with an empty value.
      size_t eq = t.find('=');
      std::string key = t.substr(0, eq);
      // Without an equals sign the key is the whole argument, so a bare "TX00" would pass the key
      // lookup; the npos test is what refuses it.
      if (eq == std::string::npos || std::find(keys.begin(), keys.end(), key) == keys.end()) {
        std::fprintf(stderr, "tiffhost: --text %s: expected KEY=VALUE with KEY one of the nine text keys\n", t.c_str());
        return false;
      }
      // Entries keep their command-line order, and a key given twice is passed on twice.
      options.texts.emplace_back(key, t.substr(eq + 1));
    }
    return true;
  }
};

// Declaring the save options takes most of the argument parser's set-up, a
// cost every run pays: they are declared unless the command word (the first
// argument that is no option, past --module's value) names a command
// without them.
bool SaveOptionsWanted(int argc, char** argv) {
  // Runs on the raw arguments because the answer is needed before CLI11 parses anything. In
  // "--module x.so info f.tif" the value x.so is skipped and info decides. The form --module=x.so
  // is one argument and falls under the dash test.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--module") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    // Names the commands without save options, not those with them, so an unknown word or a newly
    // added command gets the options declared and merely costs set-up time. Listing save or insert
    // here would make CLI11 reject their options as unknown.
    return a != "probe" && a != "info" && a != "convert" && a != "delete" && a != "move";
  }
  // No command word at all, as in "tiffhost --help".
  return true;
}

}  // namespace

#ifndef TIFFHOST_VERSION
// Has to be a string literal, since main joins it to "tiffhost " by literal concatenation.
#define TIFFHOST_VERSION "unknown"
#endif

// Declares the commands, parses, checks what CLI11 could not, and only then loads the module and
// runs the command, so a usage error found here gives status 2 even where no module can be loaded.
// The variables bound to options are locals of main and therefore live through the parse.
int main(int argc, char** argv) {
  CLI::App app{"tiffhost: reference host of the TIFF/DNG format module"};
  app.fallthrough();  // options of the program may follow the command
  // Exactly one command per run, so one of the tests at the end of main applies.
  app.require_subcommand(1);
  app.set_version_flag("--version", "tiffhost " TIFFHOST_VERSION);
  app.footer(
      "A FILE of - reads standard input (into memory, at most 1 GiB); convert -o - writes one page to standard "
      "output.\n"
      "Exit status: 0 success (warnings included), 1 a file or page failed or the module could not be loaded, "
      "2 a usage error.\n"
      "Run tiffhost COMMAND --help for the options of a command.\n");
  std::string modulePath;
  app.add_option("--module", modulePath,
                 "format module to load (default: $TIFFHOST_MODULE, else libformat_tiff.so beside tiffhost, "
                 "else the install prefix's library folder)");

  CLI::App* probe = app.add_subcommand("probe", "identification result of each file with both formats");
  std::vector<std::string> probeFiles;
  probe->add_option("FILE", probeFiles, "files to identify")->required();

  CLI::App* info = app.add_subcommand("info", "page count and the description of every page of each file");
  std::vector<std::string> infoFiles;
  bool json = false;
  info->add_flag("--json", json, "print one JSON object per file (an array of them for several files)");
  info->add_option("FILE", infoFiles, "files to describe")->required();

  CLI::App* convert =
      app.add_subcommand("convert",
                         "page N (default 0) of each file to PNG, or to PNM/PAM when OUT ends in .pnm, .pbm, .pgm, "
                         ".ppm or .pam; with --all "
                         "or several files OUT is a folder and the files are named BASE-PAGE.png (or .pam)");
  tiffhost::ConvertOptions convertOptions;
  // Kept in MiB for the option and turned back into bytes after parsing.
  uint64_t maxImageMiB = host::kDefaultPixelLimit >> 20;
  // Not range-checked here: the number goes on to Document::LoadPage, and a failure there is
  // reported for that file.
  CLI::Option* pageOption = convert->add_option("--page", convertOptions.page, "page to convert (default 0)");
  convert->add_flag("--all", convertOptions.all, "convert every page")->excludes(pageOption);
  // An upper bound on threads; RunConvert lowers it to the number of files.
  convert->add_option("--jobs", convertOptions.jobs, "files converted at once, each in its own thread (default 1)")
      ->check(CLI::Range(1u, 1024u));
  // Accepted here whatever OUT is. RunConvert knows whether OUT is a folder or standard output,
  // and refuses the option with a usage error when it is a single file.
  convert
      ->add_option("--format", convertOptions.format,
                   "type of the files written into a folder or to standard output (-o -): png (default), pam or pnm "
                   "(PBM, PGM or PPM as the page is; PAM for alpha)")
      ->check(CLI::IsMember({"png", "pam", "pnm"}));
  convert
      ->add_option("--max-image-mib", maxImageMiB,
                   "refuse pages whose pixels would take more than this many MiB (default 1024)")
      ->check(CLI::Range(uint64_t(1), uint64_t(1) << 24));
  convert->add_option("FILE", convertOptions.files, "files to convert")->required();
  convert
      ->add_option("-o,--output", convertOptions.out,
                   "output file, folder with --all or several files, or - for standard output")
      ->required();

  CLI::App* save = app.add_subcommand("save",
                                      "IN (PNG or binary PNM/PAM) as a TIFF page: a new file OUT, or with "
                                      "--append a page added at the end of OUT");
  std::string saveIn, saveOut;
  bool append = false;
  SaveArguments saveArgs;
  save->add_option("IN", saveIn, "image to save")->required();
  save->add_option("-o,--output", saveOut, "TIFF file to write")->required();
  save->add_flag("--append", append, "add the page at the end of OUT when it exists");
  // Settled once for both save and insert, and before parse, because options have to be declared
  // by then.
  const bool saveOptions = SaveOptionsWanted(argc, argv);
  if (saveOptions) saveArgs.Add(save);

  CLI::App* insert = app.add_subcommand("insert", "IN as a new page at position N of FILE.tif");
  std::string insertIn, insertFile;
  int32_t insertAt = 0;
  SaveArguments insertArgs;
  insert->add_option("--at", insertAt, "position of the new page (0 = first)")->required();
  // Positionals are filled in the order they are declared, so IN has to come before FILE.
  insert->add_option("IN", insertIn, "image to insert")->required();
  insert->add_option("FILE", insertFile, "TIFF file to change")->required();
  if (saveOptions) insertArgs.Add(insert);

  CLI::App* del = app.add_subcommand("delete",
                                     "COUNT pages (default 1) from FIRST out of FILE.tif; FIRST -1 means "
                                     "the last COUNT pages");
  std::string deleteFile;
  int32_t deleteFirst = 0;
  uint32_t deleteCount = 1;
  del->add_option("FILE", deleteFile, "TIFF file to change")->required();
  del->add_option("FIRST", deleteFirst, "first page to delete")->required();
  del->add_option("COUNT", deleteCount, "pages to delete (default 1)");

  CLI::App* move = app.add_subcommand("move",
                                      "COUNT pages from FIRST to before page DEST of FILE.tif (DEST = the "
                                      "page count: to the end)");
  std::string moveFile;
  int32_t moveFirst = 0;
  uint32_t moveCount = 0, moveDest = 0;
  move->add_option("FILE", moveFile, "TIFF file to change")->required();
  move->add_option("FIRST", moveFirst, "first page to move")->required();
  move->add_option("COUNT", moveCount, "pages to move")->required();
  move->add_option("DEST", moveDest, "page before which they go")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here with 0; every parse error is a usage error.
    return app.exit(e) == 0 ? 0 : tiffhost::kExitUsage;
  }
  // Only the chosen command's arguments are finished; they must be, before its options are used
  // below.
  if (*save && !saveArgs.Finish()) return tiffhost::kExitUsage;
  if (*insert && !insertArgs.Finish()) return tiffhost::kExitUsage;
  // Standard input can be read once.
  for (const auto* files : {&probeFiles, &infoFiles, &convertOptions.files}) {
    // The lists of commands that were not chosen are empty, so all three can be checked without
    // asking which command ran.
    if (std::count(files->begin(), files->end(), tiffhost::kStandardStream) > 1) {
      std::fprintf(stderr, "tiffhost: standard input (-) can be given once\n");
      return tiffhost::kExitUsage;
    }
  }
  // Files changed in place cannot come from standard input.
  for (const std::string* file : {&insertFile, &deleteFile, &moveFile, &saveOut}) {
    // Names belonging to other commands are empty and cannot match. The IN of save and insert is
    // left out on purpose of this list, as it is only read.
    if (*file == tiffhost::kStandardStream) {
      std::fprintf(stderr, "tiffhost: the TIFF file to write or change cannot be standard input or output (-)\n");
      return tiffhost::kExitUsage;
    }
  }
  // The range check caps the option at 2^24 MiB, so the shift gives at most 2^44 bytes and cannot
  // overflow 64 bits.
  convertOptions.maxPixelBytes = maxImageMiB << 20;

  // Done before Load, whose failure is already printed through DescribeResult, at a point where no
  // Stream constructor need have registered the texts.
  host::RegisterHostErrorTexts();
  // Owned by main and lent to the command by reference, so it outlives every document the command
  // opens.
  std::unique_ptr<host::FormatModule> module;
  std::string why;
  ResultCode r = host::FormatModule::Load(modulePath, module, &why);
  if (rc::IsFailure(r)) {
    std::fprintf(stderr, "tiffhost: %s: %s\n", why.c_str(), host::DescribeResult(r).c_str());
    return tiffhost::kExitFailure;
  }
  int status = 1;
  if (*probe) status = tiffhost::RunProbe(*module, probeFiles);
  if (*info) status = tiffhost::RunInfo(*module, infoFiles, json);
  if (*convert) status = tiffhost::RunConvert(*module, convertOptions);
  if (*save) status = tiffhost::RunSave(*module, saveIn, saveOut, append, saveArgs.options);
  if (*insert) status = tiffhost::RunInsert(*module, insertAt, insertIn, insertFile, insertArgs.options);
  if (*del) status = tiffhost::RunDelete(*module, deleteFile, deleteFirst, deleteCount);
  if (*move) status = tiffhost::RunMove(*module, moveFile, moveFirst, moveCount, moveDest);
  // Buffered output may fail only when it is flushed, for example on a full disk. That turns a
  // success into 1, while a status already set by the command, such as 2, is kept.
  if (std::fflush(stdout) != 0 && status == 0) status = tiffhost::kExitFailure;
  return status;
}
