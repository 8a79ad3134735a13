// Command jobs against the plain ways of doing the same work: a job printing
// 64 MiB (`yes | head -c 67108864`) from its start to its final record,
// beside python3 running the same command piped into `cat >/dev/null` (the
// cost of carrying the bytes out of the process at all); and `true` in an
// empty project through the tool provider's run_command to its final
// record, beside what any such run must do: two atomic writes (the record
// when the job starts and when it ends) and a Child spawn and wait of
// `sh -c true`. Files go to a scratch folder under the working folder (run
// it on the disk under test, not on a tmpfs). And a Child spawn and wait of
// `sh -c true`, which starts it under a supervisor of its own, beside a
// bare vfork, exec and waitpid of the same with the same pipes (the
// supervisor's share of a command's start, and Child's own, at most).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: 64 MiB of output to the final record | BM_JobPrinting64MiB | BM_PythonPipeTo64MiBCat | ratio <= 1.5
// bench-goal: run_command of true to the final record | BM_RunCommandTrue | BM_TwoWritesAndASpawn | ratio <= 1.5
// bench-goal: a supervised start of sh -c true | BM_ChildSpawnTrue | BM_BareSpawnTrue | difference <= 2 ms
#include "bench/quiet_program.h"
#include "bench/scratch_folder.h"
#include "common/async/runtime.h"
#include "common/os/child.h"
#include "common/os/files.h"
#include "engine/command_jobs/command_tools.h"
#include "files/jobs/job_manager.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace files = brackmoor::files;
namespace async = brackmoor::common::async;
namespace os = brackmoor::common::os;

constexpr const char* kPrinting64MiB = "yes | head -c 67108864";

brackmoor::bench::ScratchFolder& scratch() {
  static brackmoor::bench::ScratchFolder folder("command-jobs-bench-");
  return folder;
}

/// An empty project and a data folder for one benchmark.
struct Folders {
  explicit Folders(const std::string& name) : project(scratch().path() / (name + "-project")),
                                               data(scratch().path() / (name + "-data")) {
    fs::create_directories(project);
    fs::create_directories(data);
  }
  fs::path project;
  fs::path data;
};

std::shared_ptr<files::CommandJobManager> open_manager(const fs::path& data) {
  auto manager = files::CommandJobManager::open(files::CommandJobSettings{.data_folder = data});
  if (!manager) throw std::runtime_error(manager.error().message);
  return *manager;
}

void BM_JobPrinting64MiB(benchmark::State& state) {
  Folders folders("output");
  auto manager = open_manager(folders.data);
  for (auto _ : state) {
    // The final record is the last update the job publishes.
    auto finished = std::make_shared<std::promise<files::JobRecord>>();
    files::CommandStart start;
    start.chat_id = "bench";
    start.project_id = "p";
    start.project_folder = folders.project.string();
    start.command = kPrinting64MiB;
    start.access = files::ToolAccess::Free;
    start.listener = [finished](files::CommandJobEvent event) {
      if (!event.change && event.record.status != files::JobStatus::Running) finished->set_value(event.record);
    };
    if (!manager->start(std::move(start))) throw std::runtime_error("the job did not start");
    const files::JobRecord record = finished->get_future().get();
    if (record.output_bytes != 67'108'864) throw std::runtime_error("the job lost output");
  }
}
BENCHMARK(BM_JobPrinting64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonPipeTo64MiBCat(benchmark::State& state) {
  const std::string script = std::string(
                                 "import subprocess\n"
                                 "p = subprocess.Popen(['/bin/sh', '-c', '") +
                             kPrinting64MiB +
                             "'], stdout=subprocess.PIPE)\n"
                             "subprocess.run(['cat'], stdin=p.stdout, stdout=subprocess.DEVNULL)\n"
                             "p.wait()\n";
  for (auto _ : state) {
    if (brackmoor::bench::run_program_quietly({"/usr/bin/python3", "-c", script}) != 0) {
      throw std::runtime_error("python3 failed");
    }
  }
}
BENCHMARK(BM_PythonPipeTo64MiBCat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunCommandTrue(benchmark::State& state) {
  Folders folders("true");
  auto manager = open_manager(folders.data);
  async::Runtime runtime;
  brackmoor::engine::command_jobs_unit::CommandToolProvider provider(manager, runtime.blocking_pool());
  for (auto _ : state) {
    brackmoor::core::ToolCallContext context;
    context.scope.chat_id = "bench";
    context.scope.project_id = "p";
    context.scope.project_path = folders.project.string();
    context.scope.access = "full";
    context.cancel = brackmoor::core::new_cancel_scope();
    auto answer = runtime.block_on(provider.call("run_command", bj::value(bj::object{{"command", "true"}}),
                                                 std::move(context)));
    if (!answer || answer->result.as_object().at("status") != "completed") {
      throw std::runtime_error("run_command did not complete");
    }
  }
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TwoWritesAndASpawn(benchmark::State& state) {
  Folders folders("plain");
  async::Runtime runtime;
  const fs::path record = folders.data / "record.json";
  const std::string text(400, 'r');
  os::AtomicWriteOptions options;
  options.mode = 0600;
  for (auto _ : state) {
    if (!os::write_file_atomically(record, text, options)) throw std::runtime_error("write failed");
    os::SpawnOptions spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", "true"};
    spawn.stdout_mode = os::Stdio::Pipe;
    spawn.stderr_mode = os::Stdio::Pipe;
    spawn.working_directory = folders.project;
    auto child = os::Child::spawn(runtime.executor(), spawn);
    if (!child) throw std::runtime_error("spawn failed");
    const os::ExitStatus status = runtime.block_on(child->wait());
    if (!status.success()) throw std::runtime_error("sh -c true failed");
    if (!os::write_file_atomically(record, text, options)) throw std::runtime_error("write failed");
  }
}
BENCHMARK(BM_TwoWritesAndASpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// `sh -c true` with its output and errors piped, started and waited for.
os::SpawnOptions shell_true() {
  os::SpawnOptions spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", "true"};
  spawn.stdout_mode = os::Stdio::Pipe;
  spawn.stderr_mode = os::Stdio::Pipe;
  return spawn;
}

void BM_ChildSpawnTrue(benchmark::State& state) {
  async::Runtime runtime;
  for (auto _ : state) {
    auto child = os::Child::spawn(runtime.executor(), shell_true());
    if (!child) throw std::runtime_error("spawn failed");
    if (!runtime.block_on(child->wait()).success()) throw std::runtime_error("sh -c true failed");
  }
}
BENCHMARK(BM_ChildSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawnTrue(benchmark::State& state) {
  char program[] = "/bin/sh";
  char flag[] = "-c";
  char script[] = "true";
  char* const argv[] = {program, flag, script, nullptr};
  for (auto _ : state) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::vfork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(program, argv, environ);
      ::_exit(127);
    }
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) throw std::runtime_error("sh -c true failed");
  }
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
