/*
 * Writes throwaway programs into a scratch folder and waits for what they do. A test writes a
 * script, has it run, then waits for its pid file to appear and later for that process to go. Both
 * waits share one polling loop with a 30-second bound, so a hang ends as an empty or false answer.
 */
#include "providers/claude_cli/tests/support/probe_scripts.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace brackmoor::providers::testing {

namespace {

namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(2);

/// Polls `condition` until it holds or the bound passes.
template <class Condition>
bool within_bound(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // The condition is tested before the clock, so it gets at least one try and a success during the
  // last sleep still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

}  // namespace

ScratchFolder::ScratchFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/claude-cli-test-XXXXXX";
  // mkdtemp replaces the six X in place, so the pattern itself becomes the folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The overload with an error code keeps the destructor from throwing when something cannot be
  // removed.
  fs::remove_all(path_, ignored);
}

fs::path ScratchFolder::write_script(std::string_view relative, std::string_view body) const {
  return write_file(relative, "#!/bin/sh\n" + std::string(body), 0755);
}

fs::path ScratchFolder::write_file(std::string_view relative, std::string_view bytes, unsigned mode) const {
  const fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  {
    // The inner block closes the file before anyone runs it; Linux refuses to execute a file that
    // is open for writing.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("could not write " + file.string());
  }
  if (::chmod(file.c_str(), static_cast<mode_t>(mode)) != 0) throw std::runtime_error("chmod failed");
  return file;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<pid_t> wait_for_pid_file(const fs::path& path) {
  std::optional<pid_t> pid;
  within_bound([&] {
    const std::string text = read_text(path);
    // A missing, empty or half-written file is read again: without its line feed, "43" could still
    // grow into "4312".
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  });
  return pid;
}

bool process_listed(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

bool wait_until_gone(pid_t pid) {
  return within_bound([&] { return !process_listed(pid); });
}

}  // namespace brackmoor::providers::testing
