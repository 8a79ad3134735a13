// A clone into a new folder beside git's own clone: the Git layer's clone
// (the settings and the verified connection, the URL and folder-name
// checks, the target's repository lock, the hardened runner with the
// account's credential, the linked project) of a 2,000-file repository from
// git's http-backend behind loopback TLS on 127.0.0.1:443, beside
// `git clone` of the same URL started directly with the same CA and
// credential.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-repetitions: 3
// bench-goal: clone of 2,000 files beside a direct git clone | BM_CloneIntoNewFolder | BM_DirectGitClone | ratio <= 1.1
#include "bench/quiet_program.h"
#include "bench/git_service_stand_ins.h"
#include "bench/scratch_folder.h"
#include "bench/spawned_engine.h"
#include "common/async/runtime.h"
#include "common/text/base64.h"
#include "git/guards/git_file_system.h"
#include "git/hosting/connections.h"
#include "git/process/git_environment.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
namespace g = brackmoor::git;
using brackmoor::common::async::CancellationToken;
using brackmoor::common::async::Task;

constexpr int kFiles = 2'000;
constexpr const char* kToken = "bench-clone-token";
constexpr const char* kUrl = "https://localhost/ada/demo.git";

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

/// The system's git, trusting the bench's CA as the desktop's trusts the system's.
class SystemGit final : public g::GitProcessRunner {
 public:
  explicit SystemGit(std::string ca) : ca_(std::move(ca)) {}
  Task<g::GitResult<g::GitProcessOutput>> run(g::GitProcessRequest request, CancellationToken cancel) override {
    request.program = "/usr/bin/git";
    request.environment.set("GIT_SSL_CAINFO", ca_);
    co_return co_await g::run_git_process(std::move(request), std::move(cancel));
  }

 private:
  std::string ca_;
};

/// The remote: a bare repository of 2,000 files behind the tests' TLS http-backend.
struct Remote {
  brackmoor::bench::ScratchFolder folder{"hosting-clone-bench-"};
  fs::path certs = folder.path() / "certs";
  brackmoor::bench::SpawnedEngine process;
  int clones = 0;
  Remote() {
    if (brackmoor::bench::run_program_quietly(
            {"/usr/bin/python3", brackmoor::bench::beside_program("../../tests/fakes/make_test_certs.py"),
             certs.string()}) != 0) {
      throw std::runtime_error("make_test_certs.py failed");
    }
    const fs::path seed = folder.path() / "seed";
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = seed / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "line " << i << "\n";
    }
    const fs::path root = folder.path() / "remote";
    const std::string env = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";
    shell(env + "git -C '" + seed.string() + "' init -q -b main && " + env + "git -C '" + seed.string() +
          "' add -A && " + env + "git -C '" + seed.string() + "' -c user.name=B -c user.email=b@x commit -q -m files");
    shell(env + "git clone -q --bare '" + seed.string() + "' '" + (root / "ada" / "demo.git").string() + "'");
    const std::string authorization = "Basic " + brackmoor::common::text::base64_encode(
                                                     std::string("x-access-token:") + kToken);
    const std::string script =
        "import sys, threading\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from git_https_remote import GitHttpsRemote\n"
        "with GitHttpsRemote(sys.argv[2], sys.argv[3], sys.argv[4]):\n"
        "    print('ready', flush=True)\n"
        "    sys.stdin.read()\n";
    process = brackmoor::bench::SpawnedEngine::start({"/usr/bin/python3", "-c", script,
                                                      brackmoor::bench::beside_program("../../tests/e2e"),
                                                      root.string(), certs.string(), authorization});
    if (process.read_line().rfind("ready", 0) != 0) throw std::runtime_error("the remote did not start");
    // The server's first answers are slow; neither side of the race pays for them.
    direct_clone();
  }
  void direct_clone() {
    const std::string header = "http.extraHeader=Authorization: Basic " +
                               brackmoor::common::text::base64_encode(std::string("x-access-token:") + kToken);
    const fs::path target = next_parent() / "demo";
    shell("GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_SSL_CAINFO='" + (certs / "ca.pem").string() +
          "' git -c '" + header + "' clone -q " + kUrl + " '" + target.string() + "'");
  }
  ~Remote() {
    ::close(process.to);
    ::kill(process.pid, SIGTERM);
    ::waitpid(process.pid, nullptr, 0);
    ::close(process.from);
  }
  /// A new, empty parent folder for the next clone.
  fs::path next_parent() {
    const fs::path parent = folder.path() / "clones" / std::to_string(++clones);
    fs::create_directories(parent);
    return parent;
  }
};

Remote& remote() {
  static Remote made;
  return made;
}

void BM_CloneIntoNewFolder(benchmark::State& state) {
  auto& repo = remote();
  brackmoor::common::async::Runtime runtime;
  g::GitServiceParts parts;
  parts.settings = brackmoor::bench::github_settings();
  parts.credentials = std::make_shared<brackmoor::bench::FixedGitToken>(kToken);
  parts.process_runner = std::make_shared<SystemGit>((repo.certs / "ca.pem").string());
  parts.file_system = g::local_git_file_system(runtime.blocking_pool());
  parts.hooks_folder = repo.folder.path() / "data" / "git" / "empty-hooks";
  parts.web_hosts.web[0] = "localhost";
  auto service = g::build_git_service(std::move(parts));
  for (auto _ : state) {
    g::CloneRequest request{.provider_id = "c", .url = kUrl, .name = "demo", .parent = repo.next_parent()};
    auto cloned = runtime.block_on(g::clone_into_new_folder(*service, std::move(request), CancellationToken()));
    if (!cloned) throw std::runtime_error(cloned.error().display());
  }
}
BENCHMARK(BM_CloneIntoNewFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DirectGitClone(benchmark::State& state) {
  auto& repo = remote();
  for (auto _ : state) repo.direct_clone();
}
BENCHMARK(BM_DirectGitClone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
