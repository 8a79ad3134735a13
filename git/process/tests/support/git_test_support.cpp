#include "git/process/tests/support/git_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brackmoor::git::testing {

using common::async::Task;

ScratchFolder::ScratchFolder(std::string_view label) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string that ends in
  // them.
  std::string pattern = (fs::temp_directory_path() / ("git-" + std::string(label) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = fs::canonical(pattern);
}

ScratchFolder::~ScratchFolder() {
  std::error_code error;
  // The overload with an error code reports failure without throwing, as an exception leaving a
  // destructor would end the program.
  fs::remove_all(path_, error);
}

fs::path ScratchFolder::script(std::string_view name, std::string_view body) const {
  const fs::path target = file(name, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

fs::path ScratchFolder::file(const fs::path& relative, std::string_view text) const {
  const fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before
  // script() makes it executable and a test runs it. An existing file is replaced.
  std::ofstream(target, std::ios::binary) << text;
  return target;
}

Task<GitResult<GitProcessOutput>> FixedProgramRunner::run(GitProcessRequest request,
                                                          common::async::CancellationToken cancel) {
  {
    // Counts the request before it runs, so failed runs count too. The inner scope releases the
    // lock before co_await, which may suspend for as long as the child lives.
    std::lock_guard lock(mutex_);
    ++runs_;
  }
  request.program = program_;
  co_return co_await run_git_process(std::move(request), std::move(cancel));
}

int FixedProgramRunner::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

Task<GitResult<std::optional<std::string>>> TokenTable::read_token(std::string owner) {
  // Failed reads are counted as well. An unknown owner is a success without a token, which callers
  // must be able to tell from the failure above it.
  ++reads;
  if (fail) co_return git_failure("Unable to read Git credentials.");
  auto found = tokens.find(owner);
  if (found == tokens.end()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(found->second);
}

Task<GitResult<std::optional<std::string>>> TokenTable::store_token(std::string, std::string) {
  // There is no co_return here, so this is a plain function and throws at the call itself, not
  // when the task is awaited.
  throw std::logic_error("store_token is not part of these tests");
}
void TokenTable::forget_token(std::string_view) { throw std::logic_error("forget_token is not part of these tests"); }
bool TokenTable::has_token(std::string_view, const std::optional<std::string>&) {
  throw std::logic_error("has_token is not part of these tests");
}
std::string TokenTable::storage_label() { throw std::logic_error("storage_label is not part of these tests"); }

Task<GitResult<GitSettings>> SettingsTable::load_settings() {
  if (!settings) co_return git_failure("Saved Git settings need repair.");
  // Hands out a copy, so a caller's edits do not reach the table.
  co_return *settings;
}
Task<GitStatus> SettingsTable::save_settings(GitSettings) { throw std::logic_error("not part of these tests"); }
Task<GitStatus> SettingsTable::set_project_provider(std::string, std::optional<std::string>) {
  throw std::logic_error("not part of these tests");
}
Task<GitStatus> SettingsTable::unlink_provider_projects(std::string) { throw std::logic_error("not part of these tests"); }
Task<GitStatus> SettingsTable::save_settings_unlinking(GitSettings, std::string) {
  throw std::logic_error("not part of these tests");
}
Task<GitResult<bj::object>> SettingsTable::add_provider_project(std::string, std::string, std::string) {
  throw std::logic_error("not part of these tests");
}

Task<bool> ScriptedApproval::request_git_approval(GitApprovalRequest request, common::async::CancellationToken,
                                                  std::shared_ptr<const GitToolScope>) {
  asked.push_back(std::move(request));
  co_return answer;
}

TestService::TestService(common::async::BlockingPool& pool, const fs::path& data, fs::path program, WebHosts hosts)
    : runner(std::make_shared<FixedProgramRunner>(std::move(program))) {
  GitServiceParts parts;
  parts.settings = settings;
  parts.credentials = tokens;
  parts.process_runner = runner;
  parts.file_system = local_git_file_system(pool);
  parts.approval = approval;
  // A constant id and time keep replies that contain them predictable.
  parts.new_id = [] { return std::string("id"); };
  parts.now = [] { return std::string("2026-01-01T00:00:00.000Z"); };
  parts.hooks_folder = data / "git" / "empty-hooks";
  parts.web_hosts = std::move(hosts);
  service = build_git_service(std::move(parts));
}

fs::path write_recording_git(const ScratchFolder& folder, const fs::path& log_folder) {
  fs::create_directories(log_folder);
  const std::string log = log_folder.string();
  // The number of argv files so far becomes the run's number: 0, then 1. Runs must follow one
  // another, since two starting together could count the same. The closing exec replaces the
  // shell, so git's exit code and streams reach the caller directly.
  return folder.script("recording-git", "n=$(ls '" + log + "' | grep -c argv)\n"
                                        "printf '%s\\0' \"$@\" > '" + log + "'/$n.argv\n"
                                        "cat /proc/self/environ > '" + log + "'/$n.env\n"
                                        "readlink /proc/self/fd/0 > '" + log + "'/$n.stdin\n"
                                        "exec /usr/bin/git \"$@\"");
}

namespace {

// Each item ends with NUL, so the last one adds no empty item, while empty items inside are kept:
// a, NUL, NUL, b, NUL gives "a", "", "b".
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

std::vector<RecordedRun> recorded_runs(const fs::path& log_folder) {
  std::vector<RecordedRun> runs;
  // Stops at the first missing number, so the result is in run order.
  for (int n = 0; fs::exists(log_folder / (std::to_string(n) + ".argv")); ++n) {
    const std::string stem = (log_folder / std::to_string(n)).string();
    std::string target = slurp(stem + ".stdin");
    if (target.ends_with('\n')) target.pop_back();
    runs.push_back({split_nul(slurp(stem + ".argv")), split_nul(slurp(stem + ".env")), target});
  }
  return runs;
}

std::string run_git(const fs::path& folder, const std::vector<std::string>& args) {
  // Arguments are wrapped in single quotes for the shell and must not contain one. Error output is
  // merged into the result and the exit status is dropped, so a failure shows only in the returned
  // text.
  std::string command = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + folder.string() + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace brackmoor::git::testing
