/*
 * Starts real processes with Child::spawn and judges them mostly from outside: by what they write,
 * by their entries in /proc, and through pidfds and waitpid. A typical test fills in SpawnOptions,
 * spawns, takes its pipe ends, reads a line proving that the child has reached a known point, acts
 * on it and then collects the exit status. The fixture's io_context has no thread of its own, so
 * coroutine waits advance only while a test runs or polls it. Pipe reads block the test thread
 * until the child writes or closes, whereas waits for an exit give up after kBound.
 */
#include "common/os/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

#include "common/os/files.h"
#include "common/os/supervisor.h"
#include "common/os/tests/temp_dir.h"

namespace brackmoor::common::os {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A pidfd keeps naming the same process even if its number is given out again, and it works for a
// grandchild, which waitpid cannot wait for. Open it while the process is known to exist; a
// negative result means there was nothing to open.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Only a guard against a hang; nothing here is expected to take long.
constexpr auto kBound = std::chrono::seconds(30);

// Returns only when the last write end of the pipe is closed, so a background process that
// inherited it holds this back too. End of file is the normal finish and any other error fails the
// test.
std::string read_all(Child::Pipe& pipe) {
  std::string out;
  boost::system::error_code error;
  asio::read(pipe, asio::dynamic_buffer(out), error);
  EXPECT_EQ(error, asio::error::eof);
  return out;
}

// The count covers the newline, so "ready\n" gives n = 6 and the first 5 characters are returned.
// Bytes that arrived after the newline are dropped with the local buffer, so this suits a child
// that writes one line and then waits; a pipe that ends without a newline throws.
std::string read_line(Child::Pipe& pipe) {
  std::string out;
  auto n = asio::read_until(pipe, asio::dynamic_buffer(out), '\n');
  return out.substr(0, n - 1);
}

// Stream modes stay at their defaults, so a test that talks to the script sets Stdio::Pipe itself.
SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

// The fields of /proc/<pid>/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses, so counting starts after the last ')' and
  // the space behind it. Index 0 is then the state, 1 the parent, 2 the process group, 3 the
  // session, 4 the terminal and 5 its foreground group. The process must still have an entry in
  // /proc: an empty line makes substr throw.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the whole key match, not just its beginning. The value keeps the tab that
    // follows the colon, which std::stoul skips and a find() does not mind.
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// A null pointer means the operation succeeded, which counts as not aborted, as does any exception
// other than asio's operation_aborted.
bool is_aborted(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// True once the process behind `pidfd` has ended, waiting at most kBound.
bool ended(int pidfd) {
  // A pidfd turns readable when its process terminates, even if nobody has reaped it yet. A
  // timeout gives 0 and a failed poll gives -1, so both come out as false.
  pollfd entry{pidfd, POLLIN, 0};
  int timeout = static_cast<int>(std::chrono::milliseconds(kBound).count());
  return ::poll(&entry, 1, timeout) == 1;
}

class ChildTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // Stays empty until the completion handler runs. A task that throws also fills it, with a
    // default-made value, which is why `failure` is looked at first and why T must be default
    // constructible.
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      result = std::move(value);
    });
    // The context counts as stopped once an earlier run() has used up its work, and the next run()
    // would then return at once without touching the task. A test that waits twice depends on
    // this.
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // An overload of its own because a coroutine without a value completes with the exception
  // pointer alone.
  void run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
  }

  // Empty when the child did not exit within kBound.
  static asio::awaitable<std::optional<ExitStatus>> bounded_wait(Child& child) {
    // The `||` below finishes with the first side to succeed and cancels the other. With as_tuple
    // the timer hands back its error code as a value instead of throwing. Index 0 is the child's
    // exit and index 1 the timeout, after which the child is still running and only this wait has
    // been given up.
    asio::steady_timer timer(co_await asio::this_coro::executor, kBound);
    auto result = co_await (child.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(result));
  }

  // False when `task` did not finish within kBound.
  static asio::awaitable<bool> bounded(asio::awaitable<void> task) {
    // On a timeout the task is cancelled, not left running, so a terminate_tree passed in here is
    // abandoned halfway.
    asio::steady_timer timer(co_await asio::this_coro::executor, kBound);
    auto result = co_await (std::move(task) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return result.index() == 0;
  }

  // A timeout is recorded as a failure and a default status returned, so the caller's own
  // comparison still runs and the test goes on to its cleanup.
  ExitStatus wait_for(Child& child) {
    auto status = run(bounded_wait(child));
    EXPECT_TRUE(status) << "still running";
    return status.value_or(ExitStatus{});
  }

  // Throws because ASSERT macros work only in functions returning void; googletest reports the
  // exception as a failure of the test. Tests that expect a start to fail call Child::spawn
  // directly.
  Child spawn(const SpawnOptions& options) {
    auto child = Child::spawn(io_.get_executor(), options);
    if (!child) throw std::runtime_error("spawn failed: " + describe_error(child.error()));
    return std::move(*child);
  }

  // A Child held as a local of a test body is gone before the fixture is, so the executor it was
  // spawned with outlives it.
  asio::io_context io_;
};

// ---- Streams ----

struct EchoCase {
  std::string name;
  Stdio input;
  // Also the text cat must print, so the Stdio::Null row has to leave it empty: there cat meets
  // the end of its input at once.
  std::string sent;
};

class ChildEcho : public ChildTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(ChildEcho, CatGivesBackItsInput) {
  const auto& c = GetParam();
  SpawnOptions options;
  options.program = "/bin/cat";
  options.stdin_mode = c.input;
  options.stdout_mode = Stdio::Pipe;
  Child child = spawn(options);
  EXPECT_FALSE(child.take_stderr());
  if (c.input == Stdio::Pipe) {
    auto input = child.take_stdin();
    ASSERT_TRUE(input);
    EXPECT_FALSE(child.take_stdin());  // taken once
    // Everything is written before anything is read, which works because these few bytes fit in
    // the pipe's buffer. A larger text needs a second thread, as in ExtraPipesCarryBytesBothWays.
    asio::write(*input, asio::buffer(c.sent));
  }  // closing our end is cat's end of file
  auto output = child.take_stdout();
  ASSERT_TRUE(output);
  EXPECT_EQ(read_all(*output), c.sent);
  EXPECT_EQ(wait_for(child), (ExitStatus{0, std::nullopt}));
}

INSTANTIATE_TEST_SUITE_P(Child, ChildEcho,
                         ::testing::Values(EchoCase{"pipe", Stdio::Pipe, "hello\nworld\n"},
                                           EchoCase{"null", Stdio::Null, ""}),
                         [](const auto& info) { return info.param.name; });

// ---- Exit statuses ----

struct ExitCase {
  std::string name;
  std::string script;
  // Holds either a code or a signal, the other half being empty.
  ExitStatus expected;
};

class ChildExit : public ChildTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ChildExit, ReportsCodeOrSignal) {
  const auto& c = GetParam();
  Child child = spawn(shell(c.script));
  ExitStatus status = wait_for(child);
  EXPECT_EQ(status, c.expected);
  // For a signal row the expected code is empty, and an empty optional never equals 0, so
  // success() must be false there.
  EXPECT_EQ(status.success(), c.expected.code == 0);
  EXPECT_EQ(child.try_wait(), c.expected);  // still known after the wait
}

INSTANTIATE_TEST_SUITE_P(Child, ChildExit,
                         ::testing::Values(ExitCase{"code_0", "exit 0", {0, std::nullopt}},
                                           ExitCase{"code_3", "exit 3", {3, std::nullopt}},
                                           ExitCase{"term", "kill -TERM $$", {std::nullopt, SIGTERM}},
                                           ExitCase{"kill", "kill -KILL $$", {std::nullopt, SIGKILL}}),
                         [](const auto& info) { return info.param.name; });

// ---- Environment and working directory ----

class ChildEnvironment : public ChildTest {
 protected:
  // A child inherits this process's own environment, so both names have to be in it before the
  // spawn. TearDown takes them out again, or later tests in the same process would hand them on.
  void SetUp() override {
    ::setenv("BRACKMOOR_TEST_DROP", "dropped", 1);
    ::setenv("BRACKMOOR_TEST_KEEP", "kept", 1);
  }
  void TearDown() override {
    ::unsetenv("BRACKMOOR_TEST_DROP");
    ::unsetenv("BRACKMOOR_TEST_KEEP");
  }

  // env is named by its full path, so it starts even when the child has no PATH. The output is
  // read to its end before the wait, so env cannot get stuck on a full pipe. Each line becomes one
  // entry, and a name passed twice with different values would show up as two.
  std::set<std::string> env_of(SpawnOptions options) {
    options.program = "/usr/bin/env";
    options.stdout_mode = Stdio::Pipe;
    Child child = spawn(options);
    auto output = child.take_stdout();
    std::istringstream lines(read_all(*output));
    EXPECT_TRUE(wait_for(child).success());
    std::set<std::string> entries;
    for (std::string line; std::getline(lines, line);) entries.insert(line);
    return entries;
  }
};

TEST_F(ChildEnvironment, RemovesThenSets) {
  SpawnOptions options;
  options.remove_environment = {"BRACKMOOR_TEST_DROP"};
  options.set_environment = {{"BRACKMOOR_TEST_NEW", "fresh"}, {"BRACKMOOR_TEST_KEEP", "replaced"}};
  auto entries = env_of(options);
  EXPECT_TRUE(entries.contains("BRACKMOOR_TEST_NEW=fresh"));
  EXPECT_TRUE(entries.contains("BRACKMOOR_TEST_KEEP=replaced"));
  EXPECT_FALSE(entries.contains("BRACKMOOR_TEST_KEEP=kept"));
  // rfind with position 0 gives 0 only for an entry that begins with the name, so the variable
  // must be gone whatever its value.
  for (const auto& entry : entries) EXPECT_NE(entry.rfind("BRACKMOOR_TEST_DROP=", 0), 0u);
  // A variable that neither list mentions passes through unchanged.
  EXPECT_TRUE(entries.contains("PATH=" + std::string(::getenv("PATH"))));
}

TEST_F(ChildEnvironment, StartsEmptyWhenAsked) {
  SpawnOptions options;
  options.inherit_environment = false;
  options.set_environment = {{"ONLY", "1"}};
  // An exact comparison is possible because env runs directly and not under a shell, which could
  // add variables of its own.
  EXPECT_EQ(env_of(options), std::set<std::string>{"ONLY=1"});
}

TEST_F(ChildTest, RunsInTheGivenWorkingDirectory) {
  testing::TempDir dir;
  SpawnOptions options = shell("pwd");
  options.working_directory = dir.path();
  options.stdout_mode = Stdio::Pipe;
  Child child = spawn(options);
  auto output = child.take_stdout();
  // The temporary folder may be reached through a symlink, while pwd here prints the resolved
  // path.
  EXPECT_EQ(read_all(*output), fs::canonical(dir.path()).string() + "\n");
  EXPECT_TRUE(wait_for(child).success());
}

// ---- Starting ----

struct StartCase {
  std::string name;
  // A function and not a ready value, because the table is built before the test creates the
  // folder that the paths point into.
  std::function<SpawnOptions(const testing::TempDir&)> options;
  int error;  // 0: starts and exits 0
};

class ChildStart : public ChildTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ChildStart, FailureIsASpawnErrorNotAnExit) {
  const auto& c = GetParam();
  testing::TempDir dir;
  // `probe` and `plain` have the same content and differ only in mode, so the not_executable row
  // turns on the missing execute bit alone.
  testing::write_plain(dir / "probe", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "probe").c_str(), 0755);
  testing::write_plain(dir / "plain", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "plain").c_str(), 0644);

  auto child = Child::spawn(io_.get_executor(), c.options(dir));
  if (c.error == 0) {
    // The message is built only when the assertion fails, so error() is not called on a child that
    // did start.
    ASSERT_TRUE(child) << describe_error(child.error());
    EXPECT_EQ(wait_for(*child), (ExitStatus{0, std::nullopt}));
  } else {
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), c.error) << describe_error(child.error());
  }
}

SpawnOptions program(std::string path) {
  SpawnOptions options;
  options.program = std::move(path);
  return options;
}

SpawnOptions probe_with_path(std::string path, const testing::TempDir& dir) {
  SpawnOptions options = program("probe");
  // The search has to use the PATH set for the child. The working directory holds an executable
  // `probe` as well, so a search that fell back to it would start the program and break the rows
  // that expect ENOENT.
  options.set_environment = {{"PATH", std::move(path)}};
  options.working_directory = dir.path();
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Child, ChildStart,
    ::testing::Values(
        StartCase{"missing_path", [](const auto&) { return program("/nonexistent/brackmoor-x"); },
                  ENOENT},
        StartCase{"missing_name",
                  [](const auto& d) { return probe_with_path("/usr/bin:/bin", d); }, ENOENT},
        StartCase{"not_executable", [](const auto& d) { return program((d / "plain").string()); },
                  EACCES},
        StartCase{"a_folder", [](const auto& d) { return program(d.path().string()); }, EACCES},
        StartCase{"missing_working_directory",
                  [](const auto& d) {
                    // The program itself exists, so the ENOENT speaks for the directory.
                    SpawnOptions options = program("/bin/true");
                    options.working_directory = d / "missing";
                    return options;
                  },
                  ENOENT},
        StartCase{"found_in_path",
                  [](const auto& d) { return probe_with_path("/nonexistent:" + d.path().string(), d); },
                  0},
        // Empty and relative entries never search the working directory.
        StartCase{"only_relative_path_entries",
                  [](const auto& d) { return probe_with_path(":.:relative", d); }, ENOENT},
        StartCase{"extra_pipe_on_a_standard_stream",
                  [](const auto&) {
                    SpawnOptions options = program("/bin/true");
                    // Numbers 0 to 2 belong to the three stream modes and cannot be claimed as
                    // extra pipes.
                    options.extra_pipes = {{2, PipeDirection::ChildWrites}};
                    return options;
                  },
                  EINVAL},
        StartCase{"extra_pipe_number_twice",
                  [](const auto&) {
                    SpawnOptions options = program("/bin/true");
                    // One number can hold one pipe end, so a repeat is refused even though the two
                    // directions differ.
                    options.extra_pipes = {{3, PipeDirection::ChildReads}, {3, PipeDirection::ChildWrites}};
                    return options;
                  },
                  EINVAL},
        StartCase{"relative_program_from_working_directory",
                  [](const auto& d) {
                    // A name with a slash is not looked up in PATH. It is resolved from the
                    // child's working directory, not from the test's, where no such file is
                    // expected.
                    SpawnOptions options = program("./probe");
                    options.working_directory = d.path();
                    return options;
                  },
                  0}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChildTest, StartsInItsOwnSessionWithCleanSignalsAndOnlyItsStreams) {
  // What this process has that a child must not inherit: an open descriptor
  // without close-on-exec, an ignored signal and a blocked one.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  struct sigaction ignore {};
  struct sigaction previous {};
  // Ignored rather than handled, because exec resets a handler to the default by itself but keeps
  // an ignored signal ignored. The blocked mask survives exec too, so the child is clean only if
  // spawning resets both. This process's own settings are put back before the first ASSERT, which
  // may leave the test early.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &previous);
  sigset_t block;
  sigset_t previous_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous_mask);

  // The shell waits in `read` once it has said "ready", so its table is settled.
  SpawnOptions options = shell("echo ready; read line; exit 0");
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Pipe;
  auto started = Child::spawn(io_.get_executor(), options);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(started);
  Child child = std::move(*started);
  auto output = child.take_stdout();
  ASSERT_EQ(read_line(*output), "ready");

  const pid_t pid = child.id();
  auto fields = stat_fields(pid);
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(fields[2], std::to_string(pid));  // process group
  EXPECT_EQ(fields[3], std::to_string(pid));  // session

  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  // The Sig lines are hexadecimal masks in which signal n is bit n - 1. With SIGUSR1 as 10, the
  // bit is 1 << 9, or 0x200.
  const unsigned long usr1 = 1ul << (SIGUSR1 - 1);
  const unsigned long usr2 = 1ul << (SIGUSR2 - 1);
  EXPECT_EQ(std::stoul(status_line(pid, "SigIgn"), nullptr, 16) & usr1, 0u);
  EXPECT_EQ(std::stoul(status_line(pid, "SigBlk"), nullptr, 16) & usr2, 0u);

  child.take_stdin().reset();  // end of input ends `read`
  EXPECT_TRUE(wait_for(child).success());
}

// ---- Extra pipes ----

// The inode of what `path` names (a /proc/<pid>/fd entry names its pipe).
ino_t inode_of(const std::string& path) {
  // stat follows the /proc link to the pipe itself. Both ends of a pipe share one inode, so equal
  // numbers show that the child's descriptor and ours belong together.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

ino_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// O_RDONLY or O_WRONLY: how the child holds its descriptor `fd`.
int access_mode(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);) {
    // The kernel prints these flags in octal, and the mask keeps just the access bits: 0100001
    // becomes 1, which is O_WRONLY.
    if (line.rfind("flags:", 0) == 0) return static_cast<int>(std::stoul(line.substr(6), nullptr, 8)) & O_ACCMODE;
  }
  // Equals no access mode, so a descriptor that is missing fails the comparison.
  return -1;
}

TEST_F(ChildTest, ExtraPipesCarryBytesBothWays) {
  SpawnOptions options = shell("cat <&3 >&4");
  options.extra_pipes = {{3, PipeDirection::ChildReads}, {4, PipeDirection::ChildWrites}};
  Child child = spawn(options);
  auto input = child.take_pipe(3);
  auto output = child.take_pipe(4);
  ASSERT_TRUE(input && output);
  EXPECT_FALSE(child.take_pipe(3));  // taken once
  EXPECT_FALSE(child.take_pipe(5));  // never asked for
  EXPECT_FALSE(child.take_stdin());
  // Our ends are close-on-exec so that no later child holds a copy, which would keep the reader
  // from seeing end of file. They are non-blocking for asio's asynchronous operations.
  for (auto* end : {&*input, &*output}) {
    EXPECT_NE(::fcntl(end->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(end->native_handle(), F_GETFL) & O_NONBLOCK, 0);
  }
  // 8 + 1 + 200,000 = 200,009 bytes, more than a pipe holds by default. Without a reader cat would
  // block on its output and then stop taking input, so the writing is done on another thread. The
  // zero byte shows that the data is not cut like a C string.
  const std::string sent = "{\"id\":1}" + std::string(1, '\0') + std::string(200'000, 'x');
  std::thread writer([&] {
    asio::write(*input, asio::buffer(sent));
    input->close();  // cat's end of file
  });
  EXPECT_EQ(read_all(*output), sent);
  writer.join();
  EXPECT_EQ(wait_for(child), (ExitStatus{0, std::nullopt}));
}

TEST_F(ChildTest, OnlyTheAskedDescriptorsReachTheChild) {
  // Open without close-on-exec at the very numbers the pipes go to, and beside them.
  std::vector<UniqueFd> leaked;
  // Each open takes the lowest free number, so after eight of them 0 to 7 are all in use, whatever
  // was open before.
  for (int i = 0; i < 8; ++i) leaked.emplace_back(::open("/dev/null", O_RDONLY));
  SpawnOptions options = shell("echo ready; read line; exit 0");
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Pipe;
  // Listed with the higher number first and in opposite directions, so ends placed by list order,
  // or swapped, would fail the inode and access mode checks below.
  options.extra_pipes = {{7, PipeDirection::ChildWrites}, {3, PipeDirection::ChildReads}};
  Child child = spawn(options);
  auto output = child.take_stdout();
  ASSERT_EQ(read_line(*output), "ready");

  const std::string fd_dir = "/proc/" + std::to_string(child.id()) + "/fd";
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator(fd_dir)) fds.insert(entry.path().filename());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3", "7"}));
  auto three = child.take_pipe(3);
  auto seven = child.take_pipe(7);
  ASSERT_TRUE(three && seven);
  EXPECT_EQ(inode_of(fd_dir + "/3"), inode_of(three->native_handle()));
  EXPECT_EQ(inode_of(fd_dir + "/7"), inode_of(seven->native_handle()));
  EXPECT_EQ(access_mode(child.id(), 3), O_RDONLY);
  EXPECT_EQ(access_mode(child.id(), 7), O_WRONLY);

  child.take_stdin().reset();
  EXPECT_TRUE(wait_for(child).success());
}

// ---- Ending ----

TEST_F(ChildTest, KillTreeEndsAGrandchild) {
  // `wait` keeps the leader alive while the grandchild sleeps. Its pidfd is opened before the
  // kill, since afterwards the number may no longer name anything.
  SpawnOptions options = shell("/bin/sleep 100 & echo $!; wait");
  options.stdout_mode = Stdio::Pipe;
  Child child = spawn(options);
  auto output = child.take_stdout();
  const pid_t grandchild = std::stoi(read_line(*output));
  UniqueFd grandchild_fd(open_pidfd(grandchild));
  ASSERT_GE(grandchild_fd.get(), 0);

  EXPECT_FALSE(child.try_wait());
  child.kill_tree(SIGKILL);
  EXPECT_EQ(wait_for(child), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(ended(grandchild_fd.get()));
}

struct TerminateCase {
  std::string name;
  std::string script;
  // Long for ends_on_term, so that a SIGKILL cannot get in first, and 50 ms for ignores_term,
  // where the whole period has to pass.
  std::chrono::milliseconds grace;
  int signal;
};

class ChildTerminate : public ChildTest, public ::testing::WithParamInterface<TerminateCase> {};

TEST_P(ChildTerminate, TermThenKill) {
  const auto& c = GetParam();
  SpawnOptions options = shell(c.script);
  options.stdout_mode = Stdio::Pipe;
  Child child = spawn(options);
  auto output = child.take_stdout();
  // The trap is set before "ready" is printed, so the SIGTERM cannot arrive ahead of it. exec
  // keeps the signal ignored in sleep, which takes over the leader's process.
  ASSERT_EQ(read_line(*output), "ready");
  EXPECT_TRUE(run(bounded(child.terminate_tree(c.grace))));
  // try_wait does not wait, so the status must already be known when terminate_tree completes.
  EXPECT_EQ(child.try_wait(), (ExitStatus{std::nullopt, c.signal}));
}

INSTANTIATE_TEST_SUITE_P(
    Child, ChildTerminate,
    ::testing::Values(
        TerminateCase{"ends_on_term", "echo ready; exec /bin/sleep 100",
                      std::chrono::milliseconds(kBound), SIGTERM},
        TerminateCase{"ignores_term", "trap '' TERM; echo ready; exec /bin/sleep 100",
                      std::chrono::milliseconds(50), SIGKILL}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChildTest, AbandonedTerminateKillsAtOnce) {
  SpawnOptions options = shell("trap '' TERM; echo ready; exec /bin/sleep 100");
  options.stdout_mode = Stdio::Pipe;
  Child child = spawn(options);
  auto output = child.take_stdout();
  ASSERT_EQ(read_line(*output), "ready");

  asio::cancellation_signal cancel;
  // Empty means the coroutine has not finished; a null pointer inside means it finished without an
  // exception.
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(io_, child.terminate_tree(std::chrono::milliseconds(kBound)),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e) { outcome = e; }));
  io_.poll();  // the grace period has begun
  ASSERT_FALSE(outcome);
  cancel.emit(asio::cancellation_type::terminal);
  // No restart is needed after poll(): the unfinished coroutine still counts as work, so the
  // context has not stopped.
  io_.run();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(is_aborted(*outcome));
  // The leader ignores SIGTERM and the grace period was 30 seconds, so this SIGKILL comes from the
  // cancellation.
  EXPECT_EQ(wait_for(child), (ExitStatus{std::nullopt, SIGKILL}));
}

struct AbandonCase {
  std::string name;
  // Starts a wait on `child` and abandons it.
  std::function<void(asio::io_context&, Child&)> abandon;
};

// Which of a wait and a short timer finished first.
asio::awaitable<std::size_t> race_with_timer(Child& child) {
  // 20 ms against a sleep of 100 seconds makes the timer win, with index 1. The operator then
  // cancels the wait before the result comes back.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  auto result = co_await (child.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return result.index();
}

class ChildAbandonedWait : public ChildTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(ChildAbandonedWait, LaterWaitStillGetsTheStatus) {
  SpawnOptions options = program("/bin/sleep");
  options.args = {"100"};
  Child child = spawn(options);
  GetParam().abandon(io_, child);
  // Giving up a wait must neither end the child nor use up its status, which the wait after the
  // kill still has to receive.
  EXPECT_FALSE(child.try_wait());
  child.kill_tree(SIGKILL);
  EXPECT_EQ(wait_for(child), (ExitStatus{std::nullopt, SIGKILL}));
}

INSTANTIATE_TEST_SUITE_P(
    Child, ChildAbandonedWait,
    ::testing::Values(
        AbandonCase{"cancellation_signal",
                    [](asio::io_context& io, Child& child) {
                      asio::cancellation_signal cancel;
                      bool done = false;
                      std::exception_ptr failure;
                      asio::co_spawn(io, child.wait(),
                                     asio::bind_cancellation_slot(
                                         cancel.slot(), [&](std::exception_ptr e, ExitStatus) {
                                           done = true;
                                           failure = e;
                                         }));
                      io.restart();
                      io.poll();  // the wait is now parked on the process
                      EXPECT_FALSE(done);
                      cancel.emit(asio::cancellation_type::terminal);
                      // Lets the cancelled wait finish while `cancel`, `done` and `failure`, which
                      // its handler refers to, are still in scope.
                      io.run();
                      ASSERT_TRUE(done);
                      EXPECT_TRUE(is_aborted(failure));
                    }},
        AbandonCase{"lost_race_to_a_timer",
                    [](asio::io_context& io, Child& child) {
                      std::optional<std::size_t> winner;
                      asio::co_spawn(io, race_with_timer(child),
                                     [&](std::exception_ptr, std::size_t index) { winner = index; });
                      io.restart();
                      io.run();
                      EXPECT_EQ(winner, 1u);
                    }}),
    [](const auto& info) { return info.param.name; });

// A SIGTERM to the tree reaches a member that left the group for a session
// of its own, while the leader, which ignores it, runs on.
TEST_F(ChildTest, KillTreeTermReachesAMemberOutsideTheGroup) {
  // The leader's wait ends with the member outside; its sleep then takes
  // the ignored SIGTERM from it, so only the SIGKILL ends the leader.
  SpawnOptions options = shell("setsid sleep 300 & echo $!; trap '' TERM; echo ready; wait; exec sleep 300");
  options.stdout_mode = Stdio::Pipe;
  Child child = spawn(options);
  auto out = child.take_stdout();
  ASSERT_TRUE(out);
  std::string lines;
  // Two lines are needed, so the buffer is kept: it holds the member's number, a newline and
  // "ready". read_line could lose the second line along with its own buffer.
  asio::read_until(*out, asio::dynamic_buffer(lines), "ready\n");
  const pid_t outside = std::stoi(lines.substr(0, lines.find('\n')));
  const int pidfd = open_pidfd(outside);
  ASSERT_GE(pidfd, 0);
  // Once it runs sleep it has its own session and group.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (status_line(outside, "Name").find("sleep") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A member still in the leader's group would be reached by an ordinary group signal, and the
  // test would show nothing about the rest of the tree.
  ASSERT_NE(stat_fields(outside).at(2), std::to_string(child.id()));

  child.kill_tree(SIGTERM);
  EXPECT_TRUE(ended(pidfd));
  ::close(pidfd);
  EXPECT_FALSE(child.try_wait()) << "the leader ignores SIGTERM";
  child.kill_tree(SIGKILL);
  EXPECT_EQ(wait_for(child).signal, SIGKILL);
}

// The supervisor is in a group of its own, so a signal to this process's
// group does not end it with the engine.
TEST_F(ChildTest, ItsSupervisorIsInAGroupOfItsOwn) {
  Child child = spawn(shell("exec sleep 300"));
  // Field 1 is the leader's parent. Without a supervisor that would be this process, which the
  // next check rules out.
  const pid_t supervisor = std::stoi(stat_fields(child.id()).at(1));
  ASSERT_NE(supervisor, ::getpid()) << "no supervisor runs here";
  EXPECT_EQ(stat_fields(supervisor).at(2), std::to_string(supervisor));
  child.kill_tree(SIGKILL);
  EXPECT_EQ(wait_for(child).signal, SIGKILL);
}

// Where the system refuses the supervisor, children start without one, as
// this process's own, and still run, report their end and die with a kill
// of their tree. Refusal lasts for the process, so it is tried in another.
int run_without_supervisor() {
  // Comes before both spawns, so neither child gets a supervisor. Every step below returns a
  // number of its own, 10 to 15, because the calling test compares the exit code, and a failure
  // then tells which step it was.
  supervisor_refused();
  asio::io_context io;
  SpawnOptions options = shell("echo $PPID; exec sleep 300");
  options.stdout_mode = Stdio::Pipe;
  auto child = Child::spawn(io.get_executor(), options);
  if (!child) return 10;
  auto out = child->take_stdout();
  if (!out) return 11;
  // The shell prints its parent's number, so a match shows that it was started directly by this
  // process.
  if (read_line(*out) != std::to_string(::getpid())) return 12;
  child->kill_tree(SIGKILL);
  // Polls try_wait because this io_context is never run, so a coroutine wait would not advance. A
  // timeout gives an empty result, which equals no status and so ends in 13 or 15.
  const auto until_exited = [](Child& started) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      if (auto status = started.try_wait()) return status;
      if (std::chrono::steady_clock::now() > deadline) return std::optional<ExitStatus>();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  if (until_exited(*child) != ExitStatus{std::nullopt, SIGKILL}) return 13;
  auto exiting = Child::spawn(io.get_executor(), shell("exit 7"));
  if (!exiting) return 14;
  if (until_exited(*exiting) != ExitStatus{7, std::nullopt}) return 15;
  return 0;
}

TEST_F(ChildTest, WithoutASupervisorChildrenStillRun) {
  // The statement runs in a separate process, which keeps the refusal away from the other tests.
  // _Exit leaves without running the exit handlers and static destructors copied from the test
  // program.
  EXPECT_EXIT(std::_Exit(run_without_supervisor()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ChildTest, DestructorEndsTheGroupAndReaps) {
  pid_t leader = 0;
  UniqueFd grandchild_fd(-1);
  {
    SpawnOptions options = shell("/bin/sleep 100 & echo $!; wait");
    options.stdout_mode = Stdio::Pipe;
    Child child = spawn(options);
    leader = child.id();
    auto output = child.take_stdout();
    grandchild_fd = UniqueFd(open_pidfd(std::stoi(read_line(*output))));
    ASSERT_GE(grandchild_fd.get(), 0);
  }
  // -1 with ECHILD means that this process has no such child left to reap. WNOHANG keeps the call
  // from blocking if the leader were still there.
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(ended(grandchild_fd.get()));
}

TEST_F(ChildTest, DiesWithTheThreadThatSpawnedIt) {
  std::optional<Child> child;
  // Nothing here kills the child. The Child object outlives the thread, so its destructor is not
  // the cause either: the end of the thread alone must bring the SIGKILL. Code that spawns
  // therefore needs a thread that lives at least as long as the child should.
  std::thread spawner([&] {
    SpawnOptions options = program("/bin/sleep");
    options.args = {"100"};
    auto started = Child::spawn(io_.get_executor(), options);
    if (started) child.emplace(std::move(*started));
  });
  spawner.join();
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_for(*child), (ExitStatus{std::nullopt, SIGKILL}));
}

// ---- Pseudo-terminals ----

// A new terminal pair: the controlling side and the program's side.
std::pair<UniqueFd, UniqueFd> open_terminal_pair() {
  // O_NOCTTY keeps the terminal from becoming this process's own controlling one, and O_CLOEXEC
  // keeps the controlling side out of the child.
  UniqueFd controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(controller);
  EXPECT_EQ(::grantpt(controller.get()), 0);
  EXPECT_EQ(::unlockpt(controller.get()), 0);
  // Opens the other side through the controller's descriptor, so no path under /dev/pts is needed.
  // It comes after unlockpt, since a locked pair cannot be opened.
  UniqueFd program_side(::ioctl(controller.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(program_side);
  return {std::move(controller), std::move(program_side)};
}

// Reads the controlling side until `wanted` came, or the end (-1 with errno).
std::string read_terminal_until(int fd, const std::string& wanted, int& end_error) {
  std::string text;
  end_error = 0;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Searches all the text so far, because `wanted` may be split over two reads. Anything that came
  // after it in the same read is returned too and will not be seen by a later call.
  while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives.
    if (::poll(&readable, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Set only when the terminal ended; reaching the deadline leaves it at 0, so the caller can
      // tell the two apart.
      end_error = n < 0 ? errno : 0;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

TEST_F(ChildTest, StartsOnAPseudoTerminalThatIsItsControllingTerminal) {
  auto [controller, program_side] = open_terminal_pair();
  // On a terminal the stream modes are not used: all three are the terminal.
  SpawnOptions options = shell("stty -echo; echo ready; read line; echo \"got:$line\" >&2; read line; exit 4");
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Null;
  options.terminal = program_side.get();
  Child child = spawn(options);
  // Spawning needs this descriptor, so it is closed only now. Left open, it would keep the
  // terminal alive after the program exits, and the EIO at the end would not come.
  program_side.reset();  // the program holds the only one left
  EXPECT_FALSE(child.take_stdin());
  EXPECT_FALSE(child.take_stdout());
  EXPECT_FALSE(child.take_stderr());
  int end_error = 0;
  // The script writes a plain newline, which the terminal's output processing turns into "\r\n".
  ASSERT_NE(read_terminal_until(controller.get(), "ready\r\n", end_error).find("ready\r\n"), std::string::npos);

  // Its own session and group, the terminal its controlling one with the
  // group in the foreground.
  const pid_t pid = child.id();
  const auto fields = stat_fields(pid);  // state ppid pgrp session tty_nr tpgid ...
  ASSERT_GE(fields.size(), 6u);
  EXPECT_EQ(fields[2], std::to_string(pid));
  EXPECT_EQ(fields[3], std::to_string(pid));
  // A terminal number of 0 would mean that the process has no controlling terminal.
  EXPECT_NE(fields[4], "0");
  // The shell has to be in the foreground group, since a background one may not read from the
  // terminal.
  EXPECT_EQ(fields[5], std::to_string(pid));
  char name[64] = {};
  ASSERT_EQ(::ptsname_r(controller.get(), name, sizeof name), 0);
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename());
    EXPECT_EQ(fs::read_symlink(entry.path()), fs::path(name)) << entry.path();
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  // The terminal turns the carriage return into the newline that `read` waits for. The script has
  // switched echo off, so "hi" is not sent back by itself, and its answer goes to stderr, which
  // shows that the Stdio::Null mode was not applied.
  ASSERT_EQ(::write(controller.get(), "hi\r", 3), 3);
  EXPECT_NE(read_terminal_until(controller.get(), "got:hi\r\n", end_error).find("got:hi\r\n"), std::string::npos);
  ASSERT_EQ(::write(controller.get(), "\r", 1), 1);
  EXPECT_EQ(wait_for(child), (ExitStatus{4, std::nullopt}));
  // Once the program has gone, its terminal has no other holder: the end.
  read_terminal_until(controller.get(), "never", end_error);
  // "never" is not printed by the script, so the read above goes on until the terminal ends. Linux
  // reports that as EIO on the controlling side, whereas a timeout would leave 0 here.
  EXPECT_EQ(end_error, EIO);
}

TEST_F(ChildTest, AStartOnSomethingThatIsNoTerminalFails) {
  // A pipe end is a valid open descriptor that is no terminal, and the program exists, so ENOTTY
  // can only speak for the terminal option. It has to arrive as a spawn error, not as an exit
  // status of the child.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd read_end(ends[0]);
  const UniqueFd write_end(ends[1]);
  SpawnOptions options = program("/bin/true");
  options.terminal = read_end.get();
  auto started = Child::spawn(io_.get_executor(), options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), error_of(ENOTTY));
}

}  // namespace
}  // namespace brackmoor::common::os
