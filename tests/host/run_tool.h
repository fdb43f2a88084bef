// Runs a program of the build with /bin/sh and collects what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testtool {

struct Run {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out, err;
  double seconds = 0;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("tiffhost-" + std::to_string(::getpid()) + "-" + name)).string();
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// args are quoted one by one; standard input is /dev/null unless input names
// a file.
inline Run RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "/dev/null") {
  std::string outPath = TempPath("stdout.txt"), errPath = TempPath("stderr.txt");
  std::string command = Quote(program);
  for (const std::string& a : args) command += " " + Quote(a);
  command += " <" + Quote(input) + " >" + Quote(outPath) + " 2>" + Quote(errPath);
  Run r;
  auto start = std::chrono::steady_clock::now();
  int raw = std::system(command.c_str());
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return r;
}

}  // namespace testtool
