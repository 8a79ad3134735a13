// Runs release_tool.py (the tests' independent publisher) and other outside
// programs, and reads what they wrote.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/source_file.h"

namespace brackmoor::updates::testing {

/// A shell word: `text` in single quotes.
inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

/// Runs `words` through /bin/sh with its output discarded; the exit code.
inline int run_quiet(const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& word : words) command += shell_quoted(word) + " ";
  command += ">/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The standard output of a shell command line.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

/// Runs the release tool with `arguments`; throws when it fails.
inline void release_tool(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{
      "python3", common::testing::source_file("updates/tests/release_tool.py").string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  if (run_quiet(words) != 0) throw std::runtime_error("release_tool.py failed");
}

/// The whole content of a file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace brackmoor::updates::testing
