/*
 * Runs a scripted peer program in place of Codex and lets tests look at both sides of the
 * conversation. A test may write a plan into the peer's home, then connects, and afterwards reads
 * back the files found there: the lines received and the start record. The remaining helpers turn
 * results into comparable text and read /proc to tell which processes are still running. The home
 * lies inside a scratch folder that goes away with the fixture.
 */
#include "providers/codex/tests/support/codex_test_support.h"

#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"
#include "common/text/ids.h"
#include "providers/codex/codex_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace brackmoor::providers::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The random id in the name keeps tests that run at the same time out of each other's folders.
ScratchFolder::ScratchFolder()
    : path_(fs::temp_directory_path() / ("brackmoor-codex-test-" + common::text::new_uuid_v4())) {
  fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The overload with an error code reports failure without throwing; an exception leaving a
  // destructor would end the program.
  fs::remove_all(path_, ignored);
}

void write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// A write to a program that closed its input is a failed write, as in the engine.
CodexPeerTest::CodexPeerTest() { std::signal(SIGPIPE, SIG_IGN); }

CodexServerOptions CodexPeerTest::peer_options() const {
  CodexServerOptions options = default_codex_server_options();
  // Made absolute so that the program is found whatever working folder it is started from.
  options.executable = fs::absolute(common::testing::source_file("providers/codex/tests/codex_peer.py")).string();
  options.codex_home = home();
  return options;
}

void CodexPeerTest::plan(const bj::object& plan) const {
  // The plan may be written before any launch has made the home, so the folder is created here
  // first.
  fs::create_directories(home());
  write_text_file(home() / "plan.json", common::json::to_string(plan));
}

std::vector<std::string> CodexPeerTest::peer_lines(const fs::path& home) {
  std::vector<std::string> lines;
  std::ifstream in(home / "lines.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A missing or unreadable record gives an empty object, so callers see absent keys instead of an
// exception.
bj::object CodexPeerTest::peer_start(const fs::path& home) {
  auto parsed = common::json::parse(read_text_file(home / "start.json"));
  if (!parsed || !parsed->is_object()) return {};
  return parsed->get_object();
}

std::shared_ptr<CodexSession> CodexPeerTest::connect(const CodexServerOptions& options) {
  auto process = launch_codex_app_server(runtime.executor(), options);
  if (!process) throw std::runtime_error("launch failed: " + process.error().message);
  return connect_codex_session(runtime.executor(), options, std::move(*process));
}

common::async::Task<std::optional<CodexEvent>> CodexPeerTest::next_event(CodexEvents& events) {
  for (;;) {
    // Popping comes before the finished check so that events still queued at the end are
    // delivered. The time bound applies to each wait, not to the whole call.
    if (auto event = events.try_pop()) co_return event;
    if (events.finished()) co_return std::nullopt;
    if (!co_await common::async::with_timeout(events.wait_readable(), common::async::testing::kWaitBound)) {
      ADD_FAILURE() << "no event in time";
      // The end of the stream and a timeout both return nothing; only the timeout also fails the
      // test.
      co_return std::nullopt;
    }
  }
}

// An error with code 5 and message "busy" gives "error 5 busy"; without a code it gives "error
// none busy".
std::string outcome_text(const CodexRpcResult& result) {
  if (result) return common::json::to_string(*result);
  const auto& error = result.error();
  return "error " + (error.code ? std::to_string(*error.code) : std::string("none")) + " " + error.message;
}

namespace {

/// The fields of /proc/<pid>/stat after the command's closing parenthesis.
std::vector<std::string> stat_fields(const std::string& pid) {
  // Read with plain calls: a process that goes while it is read fails the
  // read (ESRCH), which the standard streams would throw on.
  std::string line;
  if (int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[1024];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
  }
  // The command name may itself hold spaces and parentheses, so the last one is sought: "7 (a) b)
  // S 1 7" yields S, 1, 7.
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

bool process_alive(std::int64_t pid) {
  const auto fields = stat_fields(std::to_string(pid));
  // No fields means the process has gone; the first field is its state, and Z marks a zombie.
  return !fields.empty() && fields[0] != "Z";
}

std::vector<std::int64_t> live_group_members(std::int64_t group) {
  std::vector<std::int64_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are processes. One that ends between the listing and the read
    // yields no fields and is left out below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = stat_fields(name);
    // state, ppid, pgrp
    if (fields.size() > 2 && fields[0] != "Z" && fields[2] == std::to_string(group)) members.push_back(std::stoll(name));
  }
  return members;
}

}  // namespace brackmoor::providers::testing
