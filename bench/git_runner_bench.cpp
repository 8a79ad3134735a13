// The hardened Git runner beside the plain work it wraps: a provider-route
// "status" through run_git_operation on a 2,000-file repository (its three
// git runs: the top-level check, the configuration listing and the status
// itself, each with the pinned prefix and environment, supervised in a
// process group) beside the same three runs started with posix_spawn and
// read to the end; and the redaction of 1 MiB of output holding three
// secrets, with the 60,000-byte cut, beside one memmem pass per secret and
// one copy, the floor of any redaction.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: provider status, 2,000 files, beside three spawned git runs | BM_ProviderStatus | BM_ThreeSpawnedGitRuns | ratio <= 1.25
// bench-goal: redaction and cut of 1 MiB with three secrets | BM_RedactAndCut | BM_MemmemFloor | ratio <= 4
#include "bench/git_service_stand_ins.h"
#include "bench/scratch_folder.h"
#include "common/async/runtime.h"
#include "git/operations/git_operation.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
namespace g = brackmoor::git;
using brackmoor::common::async::CancellationToken;
using brackmoor::common::async::Task;

constexpr int kFiles = 2'000;
constexpr std::size_t kOutputBytes = 1'048'576;

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

class NoApproval final : public g::GitApprovalHost {
 public:
  Task<bool> request_git_approval(g::GitApprovalRequest, CancellationToken,
                                  std::shared_ptr<const g::GitToolScope>) override {
    co_return false;
  }
};

class SystemGit final : public g::GitProcessRunner {
 public:
  Task<g::GitResult<g::GitProcessOutput>> run(g::GitProcessRequest request, CancellationToken cancel) override {
    request.program = "/usr/bin/git";
    co_return co_await g::run_git_process(std::move(request), std::move(cancel));
  }
};

struct Repository {
  brackmoor::bench::ScratchFolder folder{"git-runner-bench-"};
  fs::path repo = folder.path() / "repo";
  fs::path hooks = folder.path() / "data" / "git" / "empty-hooks";
  Repository() {
    fs::create_directories(repo);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = repo / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "line " << i << "\n";
    }
    const std::string at = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + repo.string() + "' ";
    shell(at + "init -q -b main && " + at + "add -A && " + at +
          "-c user.name=B -c user.email=b@x commit -q -m files");
    std::ofstream(repo / "new.txt") << "new\n";
  }
};

Repository& repository() {
  static Repository made;
  return made;
}

void BM_ProviderStatus(benchmark::State& state) {
  auto& repo = repository();
  brackmoor::common::async::Runtime runtime;
  g::GitServiceParts parts;
  parts.settings = brackmoor::bench::github_settings();
  parts.credentials = std::make_shared<brackmoor::bench::FixedGitToken>("bench-token");
  parts.process_runner = std::make_shared<SystemGit>();
  parts.file_system = g::local_git_file_system(runtime.blocking_pool());
  parts.approval = std::make_shared<NoApproval>();
  parts.hooks_folder = repo.hooks;
  auto service = g::build_git_service(std::move(parts));
  for (auto _ : state) {
    g::GitProjectContext context;
    context.folder = repo.repo;
    context.git_provider_id = "c";
    context.access = "full";
    auto reply = runtime.block_on(run_git_operation(service, g::GitOperationRequest{}, std::move(context)));
    if (!reply) throw std::runtime_error(reply.error().display());
    benchmark::DoNotOptimize(reply->output.size());
  }
}
BENCHMARK(BM_ProviderStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

/// One git run with the runner's argv and environment, its output read to the end.
void spawn_and_read(const std::vector<std::string>& arguments, const g::GitEnvironment& environment,
                    const fs::path& folder) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> argv_text = {"/usr/bin/git"};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment.entries()) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (started != 0) throw std::runtime_error("posix_spawn");
  char buffer[8192];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_ThreeSpawnedGitRuns(benchmark::State& state) {
  auto& repo = repository();
  fs::create_directories(repo.hooks);
  g::GitEnvironment environment = g::git_child_environment();
  environment.set("GIT_CONFIG_COUNT", "5");
  const auto prefix = g::git_command_prefix(repo.hooks);
  std::vector<std::vector<std::string>> commands = {
      {"rev-parse", "--show-toplevel"}, {"config", "--local", "--no-includes", "--null", "--list"},
      {"status", "--short", "--branch"}};
  for (auto& command : commands) command.insert(command.begin(), prefix.begin(), prefix.end());
  for (auto _ : state) {
    for (const auto& command : commands) spawn_and_read(command, environment, repo.repo);
  }
}
BENCHMARK(BM_ThreeSpawnedGitRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Output {
  std::string text;
  std::vector<std::string> secrets = {"ghp_0123456789abcdefghijABCDEFGHIJ", "Basic eC1hY2Nlc3MtdG9rZW46Z2hw",
                                      "eC1hY2Nlc3MtdG9rZW46Z2hw"};
  Output() {
    const std::string line = "remote: Counting objects: 100% (12/12), done. https://github.com/ada/demo.git\n";
    while (text.size() < kOutputBytes) {
      text += line;
      if (text.size() % 7 == 0) text += secrets[text.size() % 3] + "\n";
    }
    text += secrets[0] + " " + secrets[1];
    text.resize(kOutputBytes);
  }
};

const Output& output() {
  static Output made;
  return made;
}

void BM_RedactAndCut(benchmark::State& state) {
  const auto& made = output();
  for (auto _ : state) {
    auto shown = g::redact_and_cut_git_output(made.text, made.secrets, g::kGitOutputCap);
    benchmark::DoNotOptimize(shown.data());
  }
}
BENCHMARK(BM_RedactAndCut)->Unit(benchmark::kMicrosecond);

void BM_MemmemFloor(benchmark::State& state) {
  const auto& made = output();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& secret : made.secrets) {
      const char* at = made.text.data();
      const char* end = at + made.text.size();
      while (const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), secret.data(), secret.size())) {
        ++found;
        at = static_cast<const char*>(hit) + secret.size();
      }
    }
    std::string copy = made.text;
    benchmark::DoNotOptimize(copy.data());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_MemmemFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
