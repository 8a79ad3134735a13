// A store over a scratch data folder, and python3 as the independent reader
// and editor of the files it writes.
#pragma once

#include "common/os/tests/temp_dir.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::records::testing {

/// Runs `command` under /bin/sh and returns what it printed; a failing
/// command is a fault of the test and throws.
inline std::string run_shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, got);
  const int status = ::pclose(pipe.release());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

/// `text` as one argument for /bin/sh.
inline std::string shell_quote(const std::string& text) {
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

/// Debian's python3 when installed (a version manager's shim on PATH costs
/// half a second per start), else the first python3 on PATH.
inline std::string python_program() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

/// Runs a python3 program with the arguments and returns what it printed.
inline std::string run_python(const std::string& program, const std::vector<std::string>& arguments) {
  std::string command = python_program() + " -c " + shell_quote(program);
  for (const auto& argument : arguments) command += " " + shell_quote(argument);
  return run_shell(command);
}

/// A data folder with a store over its "tool-results".
class EvidenceTest : public ::testing::Test {
 public:
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path folder() const { return data() / "tool-results"; }
  std::filesystem::path file_of(const std::string& id) const { return folder() / (id + ".json"); }

  /// Stores `result` for chat "chat-1" as tool "run_command"; a failure fails the test.
  ToolEvidenceSummary store_result(const boost::json::value& result) {
    auto summary = write_tool_evidence(store_, "chat-1", "run_command", result);
    if (!summary) throw std::runtime_error("write failed: " + summary.error().text());
    return *summary;
  }

  common::os::testing::TempDir dir_;
  ToolEvidenceStore store_{dir_ / "data" / "tool-results"};
};

}  // namespace brackmoor::records::testing
