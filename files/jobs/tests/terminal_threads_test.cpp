// A terminal session's threads over real pipes and real children of dash:
// the input writer's order, its end on a closed channel and on a reader
// that went away, the exit waiter's one report and the processes it ends,
// and the names the threads keep.
#include "files/jobs/terminal_threads.h"

#include "common/os/child.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::files {
namespace {

using namespace std::chrono_literals;
using common::os::Child;
using common::os::Stdio;
using common::os::UniqueFd;

/// How long a test waits for what should happen before it fails.
constexpr auto kTerminalTestBound = 20s;

class TerminalThreadsTest : public ::testing::Test {
 protected:
  /// `/bin/sh -c command` with the chosen streams piped.
  Child start(const std::string& command, Stdio in = Stdio::Null, Stdio out = Stdio::Pipe) {
    common::os::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", command};
    options.stdin_mode = in;
    options.stdout_mode = out;
    options.stderr_mode = Stdio::Pipe;
    auto child = Child::spawn(context_.get_executor(), options);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }

  static UniqueFd stdin_of(Child& child) { return UniqueFd(child.take_stdin()->release()); }
  static UniqueFd stdout_of(Child& child) { return UniqueFd(child.take_stdout()->release()); }
  static UniqueFd stderr_of(Child& child) { return UniqueFd(child.take_stderr()->release()); }

 private:
  boost::asio::io_context context_;  // never run: it only owns the pipes
};

/// Reads from the non-blocking `fd` until `size` bytes came, the stream
/// ended or the bound passed.
std::string read_bytes(int fd, std::size_t size) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kTerminalTestBound;
  char chunk[65536];
  while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, size - text.size()));
    if (n == 0) break;
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

/// Reads one line (without its "\n").
std::string read_line(int fd) {
  std::string line;
  while (true) {
    const std::string next = read_bytes(fd, 1);
    if (next.empty() || next == "\n") return line;
    line += next;
  }
}

bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

/// Whether `pid` has ended: gone, or a zombie not reaped yet.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && text.compare(name_end, 4, ") Z ") == 0;
}

std::string thread_name(pthread_t thread) {
  char name[16] = {};
  EXPECT_EQ(::pthread_getname_np(thread, name, sizeof name), 0);
  return name;
}

/// Records every exit report, and whether a process ends while it is made.
struct RecordingSession final : TerminalExitRecorder {
  explicit RecordingSession(pid_t watched = 0) : watched(watched) {}
  void record_terminal_exit(ExitData status) override {
    std::lock_guard lock(mutex);
    reports.push_back(std::move(status));
    // A kill still to come would leave it running for good.
    const auto deadline = std::chrono::steady_clock::now() + kTerminalTestBound;
    while (watched != 0 && !process_ended(watched) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    watched_ended_at_report = watched != 0 && process_ended(watched);
  }
  std::vector<ExitData> copy() {
    std::lock_guard lock(mutex);
    return reports;
  }
  const pid_t watched;
  std::mutex mutex;
  std::vector<ExitData> reports;
  bool watched_ended_at_report = false;
};

TEST_F(TerminalThreadsTest, WriterWritesEveryBufferInOrderAndEndsWhenTheChannelClosesWhileTheProgramRuns) {
  // cat copies the input until its end, then the program goes on running.
  Child child = start("cat; echo input-ended >&2; exec sleep 100", Stdio::Pipe);
  const UniqueFd output = stdout_of(child);
  const UniqueFd errors = stderr_of(child);
  auto [sender, receiver] = make_terminal_input_channel();
  auto writer = spawn_terminal_input_writer(std::move(receiver), stdin_of(child));
  ASSERT_TRUE(writer.has_value());

  // A buffer far larger than a pipe holds is written whole, in its turn.
  std::string large(1 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::string> buffers = {"first\n", large, "", "\xC3\xA9", "last"};
  std::string expected;
  for (const std::string& buffer : buffers) {
    EXPECT_TRUE(sender.send(buffer));
    expected += buffer;
  }
  sender.close();
  EXPECT_FALSE(sender.send("after"));

  EXPECT_EQ(read_bytes(output.get(), expected.size()), expected);
  // The writer let go of the terminal's input: cat saw its end.
  EXPECT_EQ(read_line(errors.get()), "input-ended");
  writer->join();
  EXPECT_EQ(child.try_wait(), std::nullopt);
}

TEST_F(TerminalThreadsTest, WriterEndsQuietlyWhenTheReaderWentAway) {
  // The default action of SIGPIPE would end this process.
  struct sigaction previous {};
  struct sigaction deadly {};
  deadly.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &deadly, &previous), 0);

  Child child = start("exec 0<&-; echo closed; exec sleep 100", Stdio::Pipe);
  const UniqueFd output = stdout_of(child);
  ASSERT_EQ(read_line(output.get()), "closed");
  auto [sender, receiver] = make_terminal_input_channel();
  auto writer = spawn_terminal_input_writer(std::move(receiver), stdin_of(child));
  ASSERT_TRUE(writer.has_value());

  // Once the write failed, the writer has ended and later input is refused.
  const auto deadline = std::chrono::steady_clock::now() + kTerminalTestBound;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    refused = !sender.send("input");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  writer->join();
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(TerminalThreadsTest, ExitWaiterReportsOnceAfterEndingWhatTheProgramLeftBehind) {
  // Adopted members are this process's to reap, as they are the engine's.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const struct {
    std::string ending;
    ExitData status;
  } cases[] = {
      {"exit 3", ExitData{3, std::nullopt}},
      {"kill -TERM $$", ExitData{std::nullopt, "SIGTERM"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.ending);
    Child child = start("sleep 100 >/dev/null 2>&1 & echo $!; " + row.ending);
    const UniqueFd output = stdout_of(child);
    const pid_t sleeper = std::stoi(read_line(output.get()));
    ASSERT_TRUE(process_exists(sleeper));
    auto session = std::make_shared<RecordingSession>(sleeper);
    auto waiter = spawn_terminal_exit_waiter(session, child_process_tree(std::move(child)));
    ASSERT_TRUE(waiter.has_value());
    waiter->join();
    EXPECT_EQ(session->copy(), std::vector<ExitData>{row.status});
    // Killed before the report, and reaped once the waiter let the tree go.
    EXPECT_TRUE(session->watched_ended_at_report);
    EXPECT_FALSE(process_exists(sleeper));
    EXPECT_EQ(session.use_count(), 1);
  }
}

TEST_F(TerminalThreadsTest, AKillFromAnotherThreadEndsTheWait) {
  auto session = std::make_shared<RecordingSession>();
  auto tree = child_process_tree(start("exec sleep 100"));
  auto waiter = spawn_terminal_exit_waiter(session, tree);
  ASSERT_TRUE(waiter.has_value());
  tree->kill_process_tree();
  waiter->join();
  EXPECT_EQ(session->copy(), (std::vector<ExitData>{ExitData{std::nullopt, "SIGKILL"}}));
}

TEST_F(TerminalThreadsTest, TheThreadsTakeNoNameOfTheirOwn) {
  Child program = start("printf 'h\\303'; printf '\\251llo'");
  UniqueFd program_output = stdout_of(program);
  auto tree = child_process_tree(start("exec sleep 100"));
  auto [sender, receiver] = make_terminal_input_channel();
  int unused[2];
  ASSERT_EQ(::pipe(unused), 0);
  const UniqueFd unused_read(unused[0]);

  std::string pump_name;
  std::string pumped;
  std::vector<std::string> names;
  std::thread starter([&] {
    ::pthread_setname_np(::pthread_self(), "term-start");
    auto writer = spawn_terminal_input_writer(std::move(receiver), UniqueFd(unused[1]));
    auto reader = spawn_terminal_output_reader(
        [&](UniqueFd fd) {
          pump_name = thread_name(::pthread_self());
          pumped = read_bytes(fd.get(), 100);
        },
        std::move(program_output));
    auto waiter = spawn_terminal_exit_waiter(std::make_shared<RecordingSession>(), tree);
    ASSERT_TRUE(writer && reader && waiter);
    // The writer waits for input and the waiter for the child meanwhile.
    names = {thread_name(writer->native_handle()), thread_name(waiter->native_handle())};
    sender.close();
    tree->kill_process_tree();
    writer->join();
    reader->join();
    waiter->join();
  });
  starter.join();
  EXPECT_EQ(names, (std::vector<std::string>{"term-start", "term-start"}));
  EXPECT_EQ(pump_name, "term-start");
  EXPECT_EQ(pumped, "h\xC3\xA9llo");
}

TEST(TerminalInputChannel, ABoundedChannelRefusesAtOnceWhenFullAndSaysWhenTheWriterIsGone) {
  auto [sender, receiver] = make_terminal_input_channel(16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sender.try_send(std::to_string(i)), TerminalSendResult::Sent);
  EXPECT_EQ(sender.try_send("16"), TerminalSendResult::Full);
  EXPECT_FALSE(sender.send("16"));
  // The one the writer takes no longer waits: there is room for one more.
  EXPECT_EQ(receiver.receive(), "0");
  EXPECT_EQ(sender.try_send("16"), TerminalSendResult::Sent);
  EXPECT_EQ(sender.try_send("17"), TerminalSendResult::Full);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(receiver.receive(), std::to_string(i));
  { TerminalInputReceiver gone = std::move(receiver); }
  EXPECT_EQ(sender.try_send("after"), TerminalSendResult::Ended);

  // A closed channel is ended for the sender too; what was queued is still taken.
  auto [closing, taker] = make_terminal_input_channel(1);
  EXPECT_EQ(closing.try_send("last"), TerminalSendResult::Sent);
  closing.close();
  EXPECT_EQ(closing.try_send("more"), TerminalSendResult::Ended);
  EXPECT_EQ(taker.receive(), "last");
  EXPECT_EQ(taker.receive(), std::nullopt);

  // The unbounded channel of the command jobs is never full.
  auto [unbounded, unread] = make_terminal_input_channel();
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(unbounded.try_send("x"), TerminalSendResult::Sent);
  EXPECT_TRUE(unbounded.send("x"));
}

TEST(TerminalInputChannel, ABoundedChannelFeedsAWriterInOrderUnderContention) {
  // Senders on several threads and one writer meet in the channel's lock.
  auto [sender, receiver] = make_terminal_input_channel(4);
  std::vector<std::string> taken;
  std::thread writer([&receiver, &taken] {
    while (auto next = receiver.receive()) taken.push_back(std::move(*next));
  });
  std::mutex sender_mutex;
  std::vector<std::string> sent;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string bytes = std::to_string(t) + ":" + std::to_string(i);
        std::lock_guard lock(sender_mutex);
        if (sender.try_send(bytes) == TerminalSendResult::Sent) sent.push_back(bytes);
      }
    });
  }
  for (auto& each : senders) each.join();
  sender.close();
  writer.join();
  EXPECT_EQ(taken, sent);
}

}  // namespace
}  // namespace brackmoor::files
