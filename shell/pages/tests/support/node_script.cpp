/*
 * Runs JavaScript through the node command for the script tests and quotes C++ text for use inside
 * such programs.
 */
#include "shell/pages/tests/support/node_script.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"

namespace brackmoor::shell::testing {

std::string run_node(std::string_view program) {
  common::os::testing::TempDir dir;
  const auto file = dir / "program.js";
  common::os::testing::write_plain(file, program);
  const std::string command = "node '" + file.native() + "'";
  // popen starts a shell, so a missing node does not give null here; it shows up as exit status
  // 127 at pclose.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "node could not start";
    return {};
  }
  std::string out;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  // pclose waits for the child, so the output has to be drained first or node could block on a
  // full pipe.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node ended with status " << status << "\n" << out;
  return out;
}

std::string js_string(std::string_view text) {
  std::string out;
  common::json::write_string(out, text);
  return out;
}

}  // namespace brackmoor::shell::testing
