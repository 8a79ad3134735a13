/*
 * Makes a scratch folder for each test, writes scripts and files into it, and polls for what the
 * started processes do. The constructor turns the subreaper role on and the destructor turns it
 * off, so orphaned descendants are handed to this process while the fixture lives. Both polling
 * helpers give up after the same bound.
 */
#include "platform/setup/tests/support/setup_test_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brackmoor::platform::testing {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

}  // namespace

SetupTest::SetupTest() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string pattern = (std::filesystem::temp_directory_path() / "platform-setup-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

SetupTest::~SetupTest() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::filesystem::path SetupTest::program(const std::string& relative, const std::string& body) {
  auto path = file(relative, "#!/bin/sh\n" + body + "\n");
  // Must follow the write, because `file` sets mode 0644, which has no execute bit.
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

std::filesystem::path SetupTest::file(const std::string& relative, const std::string& text) {
  const auto path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is complete before
  // the script can be run.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  return path;
}

std::optional<pid_t> SetupTest::wait_pid_file(const std::string& relative) const {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(root_ / relative);
    std::string line;
    // A missing or empty file means that the program has not written its id yet, so the loop tries
    // again.
    if (std::getline(in, line) && !line.empty()) return static_cast<pid_t>(std::stol(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

bool SetupTest::process_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only asks whether the id exists. A zombie still exists, so
    // ESRCH also means that it was reaped.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace brackmoor::platform::testing
