// The pseudo-terminal manager over real pseudo-terminals and small real
// programs (dash, python3, stty, cat, env): input and its echo, the size
// the program sees, the output's decoding and its end, the input backlog,
// stops and process trees, the refusals, the close and the pruning of
// ended sessions. Every test ends with every session it started stopped,
// and checks the order of each session's events.
#include "files/terminal/pty_sessions.h"

#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using namespace std::chrono_literals;

/// How long a test waits for what should happen before it fails.
constexpr auto kPtyTestBound = 20s;
// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

/// Every event the manager emitted, in the order it emitted them.
class RecordingSink final : public PtyEventSink {
 public:
  // The list changes under the mutex, and the waiters are woken after it is released, so that a
  // woken test doesn't at once block on it again.
  void emit(PtyEvent event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  // Returns copies, so a test can walk through them without the lock while sessions go on
  // appending events.
  std::vector<PtyEvent> of(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<PtyEvent> found;
    for (const PtyEvent& event : events_) {
      if (event.session_id == id) found.push_back(event);
    }
    return found;
  }

  /// Waits until the events of `id` satisfy `wanted`.
  bool wait_for(const std::string& id, const std::function<bool(const std::vector<PtyEvent>&)>& wanted) {
    // `wanted` runs with the mutex held, so it must work on the list it is given. Calling `of`,
    // `output` or `ids` from it would lock the same mutex twice. It sees the session's whole
    // history at each wake-up, not just the new event, and the result is false if it still doesn't
    // hold when the bound runs out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPtyTestBound, [&] {
      std::vector<PtyEvent> found;
      for (const PtyEvent& event : events_) {
        if (event.session_id == id) found.push_back(event);
      }
      return wanted(found);
    });
  }

  /// The concatenated output of `id` so far.
  std::string output(const std::string& id) {
    std::string text;
    for (const PtyEvent& event : of(id)) {
      if (event.kind == PtyEvent::Kind::Output) text += event.data;
    }
    return text;
  }

  // The output is joined before it is searched, because reads may cut the text anywhere: "got:pi"
  // and "ng" in two events still match "got:ping". The joining is repeated here because `output`
  // would take the mutex that `wait_for` already holds.
  bool wait_for_output(const std::string& id, const std::string& part) {
    return wait_for(id, [&](const std::vector<PtyEvent>& events) {
      std::string text;
      for (const PtyEvent& event : events) {
        if (event.kind == PtyEvent::Kind::Output) text += event.data;
      }
      return text.find(part) != std::string::npos;
    });
  }

  /// The session's Exited info, once it came.
  std::optional<PtySessionInfo> wait_for_exit(const std::string& id) {
    // Stays empty if the bound runs out, so callers check the result before they read it.
    std::optional<PtySessionInfo> info;
    wait_for(id, [&](const std::vector<PtyEvent>& events) {
      for (const PtyEvent& event : events) {
        if (event.kind == PtyEvent::Kind::Exited) info = event.info;
      }
      return info.has_value();
    });
    return info;
  }

  // A session is listed from its first event on. A refused start shows by leaving no id here.
  std::set<std::string> ids() {
    std::lock_guard lock(mutex_);
    std::set<std::string> found;
    for (const PtyEvent& event : events_) found.insert(event.session_id);
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PtyEvent> events_;
};

/// Whether `pid` has ended: gone, or a zombie not reaped yet.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The line has the form "42 (sh) Z 1 ...". The name may itself hold parentheses or spaces, so
  // the state is looked for after the last closing one. For this line the four characters from
  // there are ") Z ", which means a zombie.
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && text.compare(name_end, 4, ") Z ") == 0;
}

/// How many descriptors of this process hold the controlling side of a
/// pseudo-terminal.
std::size_t open_terminals() {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    // A descriptor may be closed between the listing and this read. With the error code passed in,
    // that gives an empty path, which isn't counted, instead of an exception.
    if (fs::read_symlink(entry.path(), error) == "/dev/ptmx") ++count;
  }
  return count;
}

/// `text` without the terminal's carriage returns.
std::string without_returns(std::string text) {
  // The terminal sends a program's newline as "\r\n". Dropping the returns lets the tests write
  // their expected text with plain newlines.
  std::erase(text, '\r');
  return text;
}

class PtySessionsTest : public ::testing::Test {
 protected:
  // The attribute belongs to the whole process, so setting it once for the suite is enough.
  // Without it, orphans would go to another reaper, and the tests that wait for a grandchild to
  // vanish from /proc would depend on that one.
  static void SetUpTestSuite() {
    // Group members that outlive their leader come back to this process,
    // as they do to the engine.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void TearDown() override {
    // Closing comes first, since it ends the sessions that still run and so gives each of them the
    // Exited awaited below. It reaches only the current manager, while the sink also knows the
    // sessions of a replaced one, so a test must close a manager before it replaces it.
    close_all_terminal_sessions(*manager);
    // Each session: events in order, exactly one Exited, after which only
    // output may still come; the start's Updated first of the rest.
    for (const std::string& id : sink->ids()) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(sink->wait_for_exit(id).has_value());
      std::vector<PtyEvent> states;
      for (const PtyEvent& event : sink->of(id)) {
        if (event.kind != PtyEvent::Kind::Output) states.push_back(event);
        // A state event names its session twice, in the event and in its info, and the two must
        // agree. For output there is only the event's own id to go by.
        EXPECT_EQ(event.session_id, event.kind == PtyEvent::Kind::Output ? id : event.info.id);
      }
      // The least a session can have is its first Updated and its Exited. This must stop the check
      // when it fails, because front and back of an empty list are undefined.
      ASSERT_GE(states.size(), 2u);
      EXPECT_EQ(states.front().kind, PtyEvent::Kind::Updated);
      EXPECT_EQ(states.front().info.state, PtyState::Running);
      EXPECT_EQ(states.back().kind, PtyEvent::Kind::Exited);
      // Together with the line above: the last state event is an Exited, and there is no earlier
      // one.
      EXPECT_EQ(std::count_if(states.begin(), states.end(),
                              [](const PtyEvent& event) { return event.kind == PtyEvent::Kind::Exited; }),
                1);
    }
    // The sessions' threads let the manager go once their programs ended,
    // and the writers let their terminals go.
    EXPECT_TRUE(threads_done());
    // A writer may keep its copy of the terminal open after the last reference to the manager is
    // gone, so the descriptors get a wait of their own. The count covers the whole process, so
    // zero holds for all sessions at once.
    const auto deadline = std::chrono::steady_clock::now() + kPtyTestBound;
    while (open_terminals() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(open_terminals(), 0u);
  }

  /// True once no session thread holds the manager any longer.
  bool threads_done() {
    // The fixture holds one reference and the sessions' threads hold the others, so a count of 1
    // means they are done. A test that keeps a further copy of the pointer would make this wait
    // out the whole bound and return false.
    const auto deadline = std::chrono::steady_clock::now() + kPtyTestBound;
    while (manager.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return manager.use_count() == 1;
  }

  // A request that should succeed as it stands. Size, label and id are left at their defaults; the
  // first test shows what becomes of them: 100 by 30, the label "sh" and an id of 36 characters.
  PtyStartRequest request(std::string program, std::vector<std::string> arguments = {}) {
    PtyStartRequest made;
    made.owner = "project:one";
    made.program = std::move(program);
    made.arguments = std::move(arguments);
    made.folder = folder.path();
    return made;
  }

  PtyStartRequest shell(const std::string& script) { return request("/bin/sh", {"-c", script}); }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
  // start the caller gets an empty info, and its next wait for that session fails too.
  PtySessionInfo start(PtyStartRequest made) {
    auto started = open_terminal_session(manager, std::move(made));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
    return started.value_or(PtySessionInfo{});
  }

  // For input that must be accepted, given under the session's own owner. Tests that expect a
  // refusal call `write_terminal_input` themselves and compare the error.
  void write(const PtySessionInfo& info, std::string bytes) {
    auto written = write_terminal_input(*manager, info.id, info.owner, std::move(bytes));
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message);
  }

  // Keeps the same sink, so the events of the old manager's sessions are still checked at the end
  // of the test.
  void make_manager(std::size_t max_live) {
    manager = new_pty_session_manager(PtyManagerConfig{.sink = sink, .max_live = max_live});
  }

  // The order of these members matters. `manager` is built from `sink`, so the sink must come
  // before it, and since members are destroyed in reverse, the folder outlives both.
  TempDir folder;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<PtySessionManager> manager = new_pty_session_manager(PtyManagerConfig{.sink = sink, .max_live = 4});
};

TEST_F(PtySessionsTest, EchoesInputAndRecordsTheExitOfAProgramThatEndsByItself) {
  const PtySessionInfo info = start(shell("read line; echo \"got:$line\"; exit 3"));
  EXPECT_EQ(info.state, PtyState::Running);
  EXPECT_EQ(info.label, "sh");
  EXPECT_EQ(info.owner, "project:one");
  EXPECT_EQ((std::pair{info.columns, info.rows}), (std::pair<std::uint16_t, std::uint16_t>{100, 30}));
  EXPECT_TRUE(info.pid.has_value() && *info.pid > 0);
  // The fixed width, with UTC and milliseconds, makes the text sort as the time does. The
  // comparison of end and start below, and the sorting by end time in the pruning test, rest on
  // this.
  EXPECT_TRUE(std::regex_match(info.started_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << info.started_at;
  // A UUID in text: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(info.id.size(), 36u);

  // The return is what the Enter key sends. The terminal turns it into the newline that ends the
  // program's `read`.
  write(info, "ping\r");
  // The terminal echoes what was typed, then the program answers.
  ASSERT_TRUE(sink->wait_for_output(info.id, "got:ping"));
  // The first line is the terminal's echo, with the return shown as a line end; the second is the
  // program's own.
  EXPECT_EQ(without_returns(sink->output(info.id)), "ping\ngot:ping\n");

  const auto ended = sink->wait_for_exit(info.id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, PtyState::Exited);
  EXPECT_EQ(ended->exit_code, 3u);
  ASSERT_TRUE(ended->ended_at);
  EXPECT_GE(*ended->ended_at, info.started_at);
  // What the manager keeps about the ended session is the same, field by field, as what the event
  // said.
  EXPECT_EQ(terminal_session_info(*manager, info.id, info.owner), *ended);

  // The end of the terminal (EIO) ended the reader: every thread let go.
  EXPECT_TRUE(threads_done());

  // An ended session takes no input, no size and no second stop, and says nothing.
  const std::size_t events = sink->of(info.id).size();
  EXPECT_EQ(write_terminal_input(*manager, info.id, info.owner, "more"),
            std::unexpected(FileError{"This terminal has ended.", FileErrorKind::Unavailable}));
  // Not an error: false says that the size was not applied. The stop below likewise succeeds and
  // hands back the recorded end, still Exited rather than Stopped.
  EXPECT_EQ(resize_terminal_session(*manager, info.id, info.owner, 80, 24), false);
  EXPECT_EQ(stop_terminal_session(*manager, info.id, info.owner), *ended);
  // The sessions' threads were already done when the events were first counted, so a difference
  // could only come from the three calls above.
  EXPECT_EQ(sink->of(info.id).size(), events);
}

TEST_F(PtySessionsTest, AProgramThatEndsByItselfTakesWhatItLeftInItsGroupAlong) {
  // Without job control the shell leaves the background `sleep` in its own process group. The
  // `read` keeps the shell alive until the test has seen that the grandchild runs.
  const PtySessionInfo info = start(shell("sleep 1000 & echo \"child:$!\"; read line"));
  // Waits for the end of the line, because a read could cut the number short. From
  // "child:4242\r\n" the text after the colon is taken, and `stoi` stops at the return.
  ASSERT_TRUE(sink->wait_for_output(info.id, "\n"));
  const std::string text = sink->output(info.id);
  const pid_t grandchild = std::stoi(text.substr(text.find(':') + 1));
  ASSERT_FALSE(process_ended(grandchild));
  write(info, "\r");
  const auto ended = sink->wait_for_exit(info.id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, PtyState::Exited);
  EXPECT_EQ(ended->exit_code, 0u);
  // Ended with the group, and reaped.
  const auto deadline = std::chrono::steady_clock::now() + kPtyTestBound;
  // Stricter than `process_ended`, which also accepts a zombie. The /proc entry disappears only
  // when the process has been reaped.
  while (fs::exists("/proc/" + std::to_string(grandchild)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(grandchild)));
}

TEST_F(PtySessionsTest, TheProgramSeesEachSizeItIsGiven) {
  // The echo is switched off so that the typed lines don't mix with the answers. Each line typed
  // makes the loop ask the terminal for its size once more.
  const PtySessionInfo info = start(shell("stty -echo; while read line; do echo \"size:$(stty size)\"; done"));
  write(info, "\r");
  // `stty size` prints rows before columns, so the default of 100 columns and 30 rows reads "30
  // 100".
  ASSERT_TRUE(sink->wait_for_output(info.id, "size:30 100"));

  ASSERT_EQ(resize_terminal_session(*manager, info.id, info.owner, 120, 40), true);
  // Read without waiting: the Updated must have been emitted by the time the resize returns.
  const auto updated = sink->of(info.id).back();
  EXPECT_EQ(updated.kind, PtyEvent::Kind::Updated);
  EXPECT_EQ((std::pair{updated.info.columns, updated.info.rows}), (std::pair<std::uint16_t, std::uint16_t>{120, 40}));
  write(info, "\r");
  ASSERT_TRUE(sink->wait_for_output(info.id, "size:40 120"));

  // Sizes out of range are refused before anything changes.
  const struct {
    std::uint16_t columns, rows;
    const char* message;
  } refused[] = {
      {1, 40, "Terminal dimensions must be whole numbers from 2 to 400."},
      {401, 40, "Terminal dimensions must be whole numbers from 2 to 400."},
      {120, 1, "Terminal dimensions must be whole numbers from 2 to 200."},
      {120, 201, "Terminal dimensions must be whole numbers from 2 to 200."},
  };
  // Each row is one past one limit, with the other dimension in range, so the message shows which
  // was refused: columns go up to 400, rows up to 200.
  for (const auto& row : refused) {
    EXPECT_EQ(resize_terminal_session(*manager, info.id, info.owner, row.columns, row.rows),
              std::unexpected(FileError{row.message, FileErrorKind::InvalidArgument}));
  }
  // The limits themselves are allowed, at both ends. The program's answer shows that the size
  // reached the terminal and not just the manager's record.
  for (const auto& [columns, rows] : {std::pair<std::uint16_t, std::uint16_t>{2, 2}, {400, 200}}) {
    ASSERT_EQ(resize_terminal_session(*manager, info.id, info.owner, columns, rows), true);
    write(info, "\r");
    EXPECT_TRUE(sink->wait_for_output(info.id, "size:" + std::to_string(rows) + " " + std::to_string(columns)));
  }
  const auto now = terminal_session_info(*manager, info.id, info.owner);
  ASSERT_TRUE(now);
  EXPECT_EQ((std::pair{now->columns, now->rows}), (std::pair<std::uint16_t, std::uint16_t>{400, 200}));
}

TEST_F(PtySessionsTest, StartsWithTheAskedSizeFolderAndEnvironment) {
  ::setenv("BRACKMOOR_PTY_KEPT", "kept", 1);
  ::setenv("BRACKMOOR_PTY_DROPPED", "dropped", 1);
  // The sessions below are started through the link, while the last check expects the path of the
  // real directory.
  const fs::path inner = folder / "inner";
  fs::create_directories(inner);
  fs::create_directory_symlink(inner, folder / "link");
  struct Case {
    std::string name;
    std::function<void(PtyStartRequest&)> change;
    std::set<std::string> expected;  // of the BRACKMOOR_PTY_*, TERM and COLORTERM variables
  };
  const std::vector<Case> cases = {
      {"inherited",
       [](PtyStartRequest&) {},
       {"BRACKMOOR_PTY_KEPT=kept", "BRACKMOOR_PTY_DROPPED=dropped", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      {"edited",
       [](PtyStartRequest& r) {
         // A removal also reaches the variables the manager adds by itself: COLORTERM is missing
         // from this row's expected set.
         r.remove = {"BRACKMOOR_PTY_DROPPED", "COLORTERM"};
         // A value given here replaces the default TERM, and of two values for one name the later
         // wins, so "second" is what the program sees.
         r.environment = {{"TERM", "dumb"}, {"BRACKMOOR_PTY_SET", "first"}, {"BRACKMOOR_PTY_SET", "second"}};
       },
       {"BRACKMOOR_PTY_KEPT=kept", "TERM=dumb", "BRACKMOOR_PTY_SET=second"}},
      {"removed and set again",
       [](PtyStartRequest& r) {
         // Removals are applied before the values that are set. BRACKMOOR_PTY_KEPT comes back as
         // "again", while TERM, removed and not set anew, is absent.
         r.remove = {"TERM", "BRACKMOOR_PTY_KEPT"};
         r.environment = {{"BRACKMOOR_PTY_KEPT", "again"}};
       },
       {"BRACKMOOR_PTY_KEPT=again", "BRACKMOOR_PTY_DROPPED=dropped", "COLORTERM=truecolor"}},
      {"empty",
       [](PtyStartRequest& r) {
         // Nothing is taken over from this process, but TERM and COLORTERM are still added.
         r.inherit_environment = false;
         r.environment = {{"BRACKMOOR_PTY_SET", "only"}};
       },
       {"TERM=xterm-256color", "COLORTERM=truecolor", "BRACKMOOR_PTY_SET=only"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // `env` is started directly, so what it prints is the environment it was given, with no shell
    // in between to add to it.
    PtyStartRequest made = request("/usr/bin/env");
    made.folder = folder / "link";
    made.columns = 81;
    made.rows = 25;
    row.change(made);
    const PtySessionInfo info = start(std::move(made));
    EXPECT_EQ((std::pair{info.columns, info.rows}), (std::pair<std::uint16_t, std::uint16_t>{81, 25}));
    ASSERT_TRUE(sink->wait_for_exit(info.id));
    // Output may still come after the Exited event. Once the threads are done the reader has
    // reached the end, and the output read below is complete.
    ASSERT_TRUE(threads_done());
    std::set<std::string> seen;
    std::istringstream lines(without_returns(sink->output(info.id)));
    for (std::string line; std::getline(lines, line);) {
      // Everything else depends on the machine that runs the test and is passed over.
      if (line.starts_with("BRACKMOOR_PTY_") || line.starts_with("TERM=") || line.starts_with("COLORTERM=")) {
        seen.insert(line);
      }
      // PATH stands for the variables that would have been inherited.
      if (row.name == "empty") {
        EXPECT_FALSE(line.starts_with("PATH=")) << line;
      }
    }
    EXPECT_EQ(seen, row.expected);
  }
  ::unsetenv("BRACKMOOR_PTY_KEPT");
  ::unsetenv("BRACKMOOR_PTY_DROPPED");

  // The folder is the canonical one; the size is the terminal's own.
  const PtySessionInfo where = start([&] {
    PtyStartRequest made = shell("pwd -P; stty size; tty");
    made.folder = folder / "link";
    made.columns = 81;
    made.rows = 25;
    return made;
  }());
  ASSERT_TRUE(sink->wait_for_exit(where.id));
  ASSERT_TRUE(threads_done());
  const std::string text = without_returns(sink->output(where.id));
  // Rows come first again: "25 81". The number of the pseudo-terminal differs from run to run, so
  // the text is compared only up to it.
  EXPECT_TRUE(text.starts_with(fs::canonical(inner).string() + "\n25 81\n/dev/pts/")) << text;
}

TEST_F(PtySessionsTest, ACharacterSplitBetweenReadsArrivesWhole) {
  // The second half is written only after the first was seen, so the two
  // are two reads.
  const PtySessionInfo info = start(shell("stty -echo; printf 'h\\303'; read go; printf '\\251llo'; read done"));
  ASSERT_TRUE(sink->wait_for_output(info.id, "h"));
  write(info, "\r");
  ASSERT_TRUE(sink->wait_for_output(info.id, "llo"));
  std::vector<std::string> outputs;
  for (const PtyEvent& event : sink->of(info.id)) {
    if (event.kind == PtyEvent::Kind::Output) outputs.push_back(event.data);
  }
  // The octal bytes 303 and 251 are C3 A9, the two bytes of "é". The first read brings "h" and C3:
  // the "h" is passed on at once and C3 is kept back. The second brings A9 and "llo", and goes out
  // with the kept byte in front.
  EXPECT_EQ(outputs, (std::vector<std::string>{"h", "\xC3\xA9llo"}));
  // Ends the last `read`, which kept the program alive so that its end couldn't disturb the two
  // outputs.
  write(info, "\r");
  ASSERT_TRUE(sink->wait_for_exit(info.id));
}

TEST_F(PtySessionsTest, AStreamThatEndsInsideACharacterEndsWithOneReplacement) {
  // The octal bytes 342 and 202 are E2 82, the beginning of a three-byte character whose last byte
  // never comes.
  const PtySessionInfo info = start(shell("printf 'ab\\342\\202'"));
  ASSERT_TRUE(sink->wait_for_exit(info.id));
  // The decoder can give up on the unfinished character only at the end of the stream, which may
  // come after the Exited event.
  ASSERT_TRUE(threads_done());
  std::vector<std::string> outputs;
  for (const PtyEvent& event : sink->of(info.id)) {
    if (event.kind == PtyEvent::Kind::Output) outputs.push_back(event.data);
  }
  ASSERT_FALSE(outputs.empty());
  // Two bytes are left over, yet they become one replacement, sent as an output of its own.
  EXPECT_EQ(outputs.back(), kReplacement);
  EXPECT_EQ(sink->output(info.id), std::string("ab") + kReplacement);
}

TEST_F(PtySessionsTest, InputBeyondSixteenWaitingMessagesIsRefusedAndTheWaitingOnesArriveInOrder) {
  // The program reads nothing until told; then it reads up to a ".", and
  // says what it read as runs of one byte.
  const fs::path script = folder / "late_reader.py";
  // Raw mode keeps the terminal from echoing, translating or editing the input by lines. SIGUSR1
  // is blocked before "ready" is printed, so a signal sent at any time after that waits for
  // `sigwait` instead of ending the program. The report shortens the data to runs: "aaab." becomes
  // "a3 b1", with the closing dot left out.
  common::os::testing::write_plain(script, R"(import os, signal, tty
tty.setraw(0)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
os.write(1, b"ready\n")
signal.sigwait([signal.SIGUSR1])
data = bytearray()
while not data.endswith(b"."):
    data += os.read(0, 65536)
runs = []
for byte in data[:-1]:
    if runs and runs[-1][0] == byte:
        runs[-1][1] += 1
    else:
        runs.append([byte, 1])
os.write(1, (" ".join(chr(b) + str(n) for b, n in runs) + "\n").encode())
)");
  const PtySessionInfo info = start(request("/usr/bin/python3", {script.string()}));
  ASSERT_TRUE(sink->wait_for_output(info.id, "ready"));

  // Messages of the largest size: the first fills the terminal, so the
  // writer holds it while the rest wait.
  const std::string too_large(65'537, 'x');
  EXPECT_EQ(write_terminal_input(*manager, info.id, info.owner, too_large),
            std::unexpected(FileError{"Terminal input is limited to 64 KiB per message.", FileErrorKind::SizeLimit}));
  std::size_t accepted = 0;
  std::optional<FileError> refused;
  // The bound of 40 ends the loop if no refusal ever comes, and the checks below then fail.
  while (!refused && accepted < 40) {
    // Message 0 is all "a", message 1 all "b" and so on, so the program's report shows both order
    // and length. At most 18 are accepted, so no letter comes twice and neighbouring messages
    // never merge into one run.
    auto written = write_terminal_input(*manager, info.id, info.owner,
                                        std::string(65'536, static_cast<char>('a' + accepted % 26)));
    if (written) {
      ++accepted;
    } else {
      refused = written.error();
    }
  }
  EXPECT_EQ(refused, (FileError{"Terminal input is backlogged; try again.", FileErrorKind::Unavailable}));
  // Sixteen wait; the writer may or may not have taken the first yet, and
  // holds at most one more in the terminal.
  EXPECT_GE(accepted, 16u);
  EXPECT_LE(accepted, 18u);

  // The program was started without a shell, so this pid is the Python process itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(*info.pid), SIGUSR1), 0);
  const auto deadline = std::chrono::steady_clock::now() + kPtyTestBound;
  // The queue is still full at first, so the dot is refused until the writer has taken a message.
  // As the last message it also ends the program's reading.
  while (!write_terminal_input(*manager, info.id, info.owner, ".") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::string expected;
  // For 17 accepted messages this gives "a65536 b65536" and so on up to "q65536". A lost, cut or
  // misplaced message would change the text.
  for (std::size_t i = 0; i < accepted; ++i) {
    expected += (i == 0 ? "" : " ") + std::string(1, static_cast<char>('a' + i % 26)) + "65536";
  }
  // The newline makes sure that no further run follows. It arrives without a return because the
  // raw terminal doesn't translate output either.
  ASSERT_TRUE(sink->wait_for_output(info.id, expected + "\n"));
  const auto ended = sink->wait_for_exit(info.id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0u);
}

TEST_F(PtySessionsTest, AWriterStuckOnAFullTerminalEndsWithTheProgram) {
  // The `read` from /dev/null meets the end of the file and returns at once. `sleep` then takes
  // the shell's place and never reads the terminal, so the input stays where it is.
  const PtySessionInfo info = start(shell("stty raw -echo; echo ready; read line < /dev/null; exec sleep 1000"));
  ASSERT_TRUE(sink->wait_for_output(info.id, "ready"));
  // More than the terminal holds, and more waiting behind it.
  for (int i = 0; i < 3; ++i) write(info, std::string(65'536, 'x'));
  // Shows that the count does see this session's terminal, without which the zero at the end would
  // prove nothing.
  ASSERT_GT(open_terminals(), 0u);
  const auto stopped = stop_terminal_session(*manager, info.id, info.owner);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, PtyState::Stopped);
  // The sessions' threads must be able to finish although a writer was blocked in the middle of a
  // message.
  EXPECT_TRUE(threads_done());
  // The writer saw the hang-up and let its copy of the terminal go.
  const auto deadline = std::chrono::steady_clock::now() + kPtyTestBound;
  while (open_terminals() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(open_terminals(), 0u);
}

TEST_F(PtySessionsTest, AStopEndsTheProgramAndItsGroupBySigtermOrAtLastBySigkill) {
  const struct {
    std::string name;
    std::string script;
    // The shell's way of reporting a death by signal: 128 plus its number, so 143 for SIGTERM (15)
    // and 137 for SIGKILL (9). It tells which of the two signals ended the program.
    std::uint32_t exit_code;
  } cases[] = {
      {"honours SIGTERM", "sleep 1000 & echo \"child:$!\"; wait", 128 + SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; sleep 1000 & echo \"child:$!\"; while :; do sleep 1; done", 128 + SIGKILL},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const PtySessionInfo info = start(shell(row.script));
    ASSERT_TRUE(sink->wait_for_output(info.id, "\n"));
    const std::string text = sink->output(info.id);
    const pid_t grandchild = std::stoi(text.substr(text.find(':') + 1));
    ASSERT_FALSE(process_ended(grandchild));

    std::expected<PtySessionInfo, FileError> stopped;
    // The stop returns only when the program has ended, so it runs on a thread of its own while
    // this one looks at the Stopping state. `stopped` may be read only after the join.
    std::thread stopper([&] { stopped = stop_terminal_session(*manager, info.id, info.owner); });
    // While it stops, it takes no input and no new size.
    ASSERT_TRUE(sink->wait_for(info.id, [](const std::vector<PtyEvent>& events) {
      return std::any_of(events.begin(), events.end(), [](const PtyEvent& event) {
        // The state is looked for only in events that carry an info; an Output event has its bytes
        // instead.
        return event.kind != PtyEvent::Kind::Output && event.info.state == PtyState::Stopping;
      });
    }));
    // Only the program that ignores SIGTERM stays in Stopping for long enough to be asked. The
    // other may end at any moment.
    if (row.exit_code == 128 + SIGKILL) {
      EXPECT_EQ(write_terminal_input(*manager, info.id, info.owner, "x"),
                std::unexpected(FileError{"This terminal has ended.", FileErrorKind::Unavailable}));
      EXPECT_EQ(resize_terminal_session(*manager, info.id, info.owner, 80, 24), false);
    }
    stopper.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, PtyState::Stopped);
    EXPECT_EQ(stopped->exit_code, row.exit_code);
    EXPECT_TRUE(stopped->ended_at.has_value());
    const auto ended = sink->wait_for_exit(info.id);
    ASSERT_TRUE(ended);
    // The caller of the stop and the listeners of the sink learn of the same end, with the same
    // code and time.
    EXPECT_EQ(*ended, *stopped);
    // The program's group went with it, and was reaped.
    const auto deadline = std::chrono::steady_clock::now() + kPtyTestBound;
    while (fs::exists("/proc/" + std::to_string(grandchild)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(grandchild)));
  }
}

TEST_F(PtySessionsTest, RefusesBadStartsByTheTable) {
  const fs::path file = folder / "plain.txt";
  common::os::testing::write_plain(file, "x");
  const auto invalid = [](const char* message) { return FileError{message, FileErrorKind::InvalidArgument}; };
  const struct {
    std::string name;
    // Applied to a request that would otherwise start, so each row has just its own fault.
    std::function<void(PtyStartRequest&)> change;
    FileError expected;
  } cases[] = {
      {"no owner", [](PtyStartRequest& r) { r.owner.clear(); },
       invalid("Open a valid project before starting a terminal.")},
      {"owner over 200 bytes", [](PtyStartRequest& r) { r.owner.assign(201, 'o'); },
       invalid("Open a valid project before starting a terminal.")},
      {"1 column", [](PtyStartRequest& r) { r.columns = 1; },
       invalid("Terminal dimensions must be whole numbers from 2 to 400.")},
      {"401 columns", [](PtyStartRequest& r) { r.columns = 401; },
       invalid("Terminal dimensions must be whole numbers from 2 to 400.")},
      {"1 row", [](PtyStartRequest& r) { r.rows = 1; },
       invalid("Terminal dimensions must be whole numbers from 2 to 200.")},
      {"201 rows", [](PtyStartRequest& r) { r.rows = 201; },
       invalid("Terminal dimensions must be whole numbers from 2 to 200.")},
      {"no program", [](PtyStartRequest& r) { r.program.clear(); }, invalid("Choose a terminal program.")},
      {"program over 4096 bytes", [](PtyStartRequest& r) { r.program = "/" + std::string(4'096, 'p'); },
       invalid("Choose a terminal program.")},
      {"program with LF", [](PtyStartRequest& r) { r.program = "/bin/sh\n"; }, invalid("Choose a terminal program.")},
      {"program with CR", [](PtyStartRequest& r) { r.program = "/bin/\rsh"; }, invalid("Choose a terminal program.")},
      {"program with NUL", [](PtyStartRequest& r) { r.program = std::string("/bin/sh\0x", 9); },
       invalid("Choose a terminal program.")},
      {"missing folder", [&](PtyStartRequest& r) { r.folder = folder / "missing"; },
       FileError{"Choose a local project directory.", FileErrorKind::NoProjectFolder}},
      {"folder that is a file", [&](PtyStartRequest& r) { r.folder = file; },
       FileError{"Choose a local project directory.", FileErrorKind::NoProjectFolder}},
      {"no folder", [](PtyStartRequest& r) { r.folder.clear(); },
       FileError{"Choose a local project directory.", FileErrorKind::NoProjectFolder}},
      {"id of 35", [](PtyStartRequest& r) { r.id = "0b6e5c3e-1a2b-4c3d-8e4f-5a6b7c8d9e0"; },
       invalid("Terminal session ID must be a unique UUID.")},
      {"id of 37", [](PtyStartRequest& r) { r.id = "0b6e5c3e-1a2b-4c3d-8e4f-5a6b7c8d9e0f0"; },
       invalid("Terminal session ID must be a unique UUID.")},
      {"id with g", [](PtyStartRequest& r) { r.id = "0b6e5c3e-1a2b-4c3d-8e4f-5a6b7c8d9e0g"; },
       invalid("Terminal session ID must be a unique UUID.")},
      {"id in braces", [](PtyStartRequest& r) { r.id = "{abc}"; },
       invalid("Terminal session ID must be a unique UUID.")},
      {"missing program", [&](PtyStartRequest& r) { r.program = (folder / "missing-program").string(); },
       FileError{"Could not start the terminal program: No such file or directory (os error 2)", FileErrorKind::Io}},
      {"program not executable", [&](PtyStartRequest& r) { r.program = file.string(); },
       FileError{"Could not start the terminal program: Permission denied (os error 13)", FileErrorKind::Io}},
  };
  // The rows pin the exact text and kind of each refusal. The limits are taken one step past: 201
  // bytes of owner, and a program of 4097 bytes, a slash and 4096 letters.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    PtyStartRequest made = shell("exit 0");
    row.change(made);
    EXPECT_EQ(open_terminal_session(manager, std::move(made)), std::unexpected(row.expected));
  }
  // None of the refused starts emitted an event. That includes the two whose program couldn't be
  // executed: the start itself reports the failure, and no session appears and then ends.
  EXPECT_TRUE(sink->ids().empty());

  // A closed manager refuses before looking at anything else.
  close_all_terminal_sessions(*manager);
  PtyStartRequest late = shell("exit 0");
  // The missing owner would be refused on an open manager too, with another message, so the answer
  // shows which check comes first.
  late.owner.clear();
  EXPECT_EQ(open_terminal_session(manager, std::move(late)),
            std::unexpected(FileError{"Terminal sessions are closed.", FileErrorKind::Unavailable}));
}

TEST_F(PtySessionsTest, IdsAreLowerCaseAndUniqueAmongAllSessionsInTheMap) {
  const std::string upper = "0B6E5C3E-1A2B-4C3D-8E4F-5A6B7C8D9E0F";
  const std::string lower = "0b6e5c3e-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
  PtyStartRequest made = shell("exit 0");
  made.id = upper;
  // The longest owner allowed, together with the smallest size: the accepted side of the limits
  // that the table of bad starts oversteps.
  made.owner.assign(200, 'o');
  made.label = "Claude Code";
  made.columns = 2;
  made.rows = 2;
  const PtySessionInfo info = start(std::move(made));
  EXPECT_EQ(info.id, lower);
  EXPECT_EQ(info.label, "Claude Code");
  EXPECT_EQ((std::pair{info.columns, info.rows}), (std::pair<std::uint16_t, std::uint16_t>{2, 2}));
  ASSERT_TRUE(sink->wait_for_exit(lower));
  // Only the start turns an id into lower case. A lookup compares it as given, so callers must use
  // the id from the returned info.
  EXPECT_EQ(terminal_session_info(*manager, upper, info.owner),
            std::unexpected(FileError{"Terminal session not found.", FileErrorKind::NotFound}));

  // Ended, yet still in the map: its id cannot be used again.
  for (const std::string& again : {upper, lower}) {
    // Both spellings are tried because the upper-case one is a duplicate only after it has been
    // lowered.
    PtyStartRequest twice = shell("exit 0");
    twice.id = again;
    EXPECT_EQ(open_terminal_session(manager, std::move(twice)),
              std::unexpected(FileError{"Terminal session ID must be a unique UUID.", FileErrorKind::InvalidArgument}));
  }

  // Two starts of one new id at once: one runs, the other is refused,
  // whether it finds the first still starting or already running.
  const std::string shared = "11111111-2222-4333-8444-555555555555";
  // Sized in advance, so the pointers handed to the threads stay valid and each thread writes a
  // result of its own.
  std::vector<std::expected<PtySessionInfo, FileError>> results(2);
  std::vector<std::thread> starters;
  for (auto& result : results) {
    // `slot` is a pointer of the lambda's own. Capturing the loop's `result` by reference instead
    // would tie the thread to a variable that ends with its pass.
    starters.emplace_back([&, slot = &result] {
      PtyStartRequest same = shell("exec cat");
      same.id = shared;
      *slot = open_terminal_session(manager, std::move(same));
    });
  }
  for (auto& starter : starters) starter.join();
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }), 1);
  for (const auto& result : results) {
    if (!result) {
      EXPECT_EQ(result.error(),
                (FileError{"Terminal session ID must be a unique UUID.", FileErrorKind::InvalidArgument}));
    }
  }
}

TEST_F(PtySessionsTest, OtherOperationsRefuseUnknownIdsAndOtherOwners) {
  const PtySessionInfo info = start(shell("exec cat"));
  const FileError not_found{"Terminal session not found.", FileErrorKind::NotFound};
  const FileError other{"Terminal session belongs to another owner.", FileErrorKind::NotPermitted};
  // A well-formed id that this manager never gave out, so the refusal is about the lookup and not
  // about the form.
  const std::string unknown = "0b6e5c3e-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
  const struct {
    std::string id, owner;
    FileError expected;
  } cases[] = {
      {unknown, info.owner, not_found},
      {"", info.owner, not_found},
      {info.id, "project:two", other},
      {info.id, "", other},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.id + " " + row.owner);
    EXPECT_EQ(write_terminal_input(*manager, row.id, row.owner, "x"), std::unexpected(row.expected));
    // The owner and the id are checked before the size of the input.
    EXPECT_EQ(write_terminal_input(*manager, row.id, row.owner, std::string(65'537, 'x')),
              std::unexpected(row.expected));
    // A size of 1 by 1 is out of range as well, so this also shows that id and owner are checked
    // before the dimensions.
    EXPECT_EQ(resize_terminal_session(*manager, row.id, row.owner, 1, 1), std::unexpected(row.expected));
    EXPECT_EQ(stop_terminal_session(*manager, row.id, row.owner), std::unexpected(row.expected));
    EXPECT_EQ(terminal_session_info(*manager, row.id, row.owner), std::unexpected(row.expected));
  }
  // Exactly 64 KiB is one message; a byte more is refused, also once ended,
  // before the state is looked at.
  write(info, std::string(65'536, 'x'));
  // An empty message is accepted and is not an error.
  write(info, "");
  ASSERT_TRUE(stop_terminal_session(*manager, info.id, info.owner));
  EXPECT_EQ(write_terminal_input(*manager, info.id, info.owner, std::string(65'537, 'x')),
            std::unexpected(FileError{"Terminal input is limited to 64 KiB per message.", FileErrorKind::SizeLimit}));
  EXPECT_EQ(write_terminal_input(*manager, info.id, info.owner, std::string(65'536, 'x')),
            std::unexpected(FileError{"This terminal has ended.", FileErrorKind::Unavailable}));
}

TEST_F(PtySessionsTest, AtMostMaxLiveSessionsRunAndEndedOnesDoNotCount) {
  std::vector<PtySessionInfo> live;
  // `exec cat` waits for input that never comes, so each of these runs until it is stopped. Four
  // of them fill the fixture's limit.
  for (int i = 0; i < 4; ++i) live.push_back(start(shell("exec cat")));
  const FileError full{"Stop a terminal session before opening another (4 sessions maximum).",
                       FileErrorKind::Unavailable};
  EXPECT_EQ(open_terminal_session(manager, shell("exec cat")), std::unexpected(full));

  // A stopped session no longer counts.
  const auto stopped = stop_terminal_session(*manager, live[0].id, live[0].owner);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, PtyState::Stopped);
  // Takes the place just freed, after which the limit holds again at four.
  live[0] = start(shell("exec cat"));
  EXPECT_EQ(open_terminal_session(manager, shell("exec cat")), std::unexpected(full));

  // Starts at once count while they are in progress: never more than the limit.
  EXPECT_TRUE(close_all_terminal_sessions(*manager));
  // The limit is set when a manager is made, so another limit needs a new manager. The old one was
  // closed on the line above, since the end of the test closes only the current one.
  make_manager(3);
  std::vector<std::expected<PtySessionInfo, FileError>> results(5);
  std::vector<std::thread> starters;
  for (auto& result : results) {
    starters.emplace_back([&, slot = &result] { *slot = open_terminal_session(manager, shell("exec cat")); });
  }
  for (auto& starter : starters) starter.join();
  // Exactly three: a start in progress holds its place, so the five can't all pass the check
  // together, and the two refused ones don't take a place from the others.
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }), 3);
  for (const auto& result : results) {
    if (!result) {
      EXPECT_EQ(result.error(), (FileError{"Stop a terminal session before opening another (3 sessions maximum).",
                                           FileErrorKind::Unavailable}));
    }
  }
}

TEST_F(PtySessionsTest, CloseStopsEverySessionAtOnceAndThenRefusesAll) {
  const PtySessionInfo quick = start(shell("exec cat"));
  // Two that wait out the whole grace: stopped one after the other, they
  // would take twice as long.
  const PtySessionInfo stubborn = start(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
  const PtySessionInfo stubborn_too = start(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
  // "ready" is printed after the trap is set. Without this wait the SIGTERM could arrive first and
  // end the shell at once, and the time measured below would say nothing.
  ASSERT_TRUE(sink->wait_for_output(stubborn.id, "ready"));
  ASSERT_TRUE(sink->wait_for_output(stubborn_too.id, "ready"));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(close_all_terminal_sessions(*manager));
  // The bound has to lie above one grace and below two, so that stopping the two stubborn programs
  // in turn would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s);

  for (const PtySessionInfo& info : {quick, stubborn, stubborn_too}) {
    SCOPED_TRACE(info.id);
    const auto ended = sink->wait_for_exit(info.id);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, PtyState::Stopped);
    const FileError not_found{"Terminal session not found.", FileErrorKind::NotFound};
    // A session stopped by itself can still be looked up, but the close empties the map, so even
    // the owner no longer finds it.
    EXPECT_EQ(terminal_session_info(*manager, info.id, info.owner), std::unexpected(not_found));
    EXPECT_EQ(write_terminal_input(*manager, info.id, info.owner, "x"), std::unexpected(not_found));
    EXPECT_EQ(resize_terminal_session(*manager, info.id, info.owner, 80, 24), std::unexpected(not_found));
    EXPECT_EQ(stop_terminal_session(*manager, info.id, info.owner), std::unexpected(not_found));
  }
  EXPECT_EQ(open_terminal_session(manager, shell("exec cat")),
            std::unexpected(FileError{"Terminal sessions are closed.", FileErrorKind::Unavailable}));
  // Closing again is allowed and succeeds. The end of each test relies on this, as it closes the
  // manager once more.
  EXPECT_TRUE(close_all_terminal_sessions(*manager));
}

TEST_F(PtySessionsTest, OnlyThirtyTwoEndedSessionsStayAndTheOldestLeaveFirst) {
  // The earliest start of all. It must survive the pruning, because only ended sessions count
  // towards the 32.
  const PtySessionInfo running = start(shell("exec cat"));
  std::vector<std::pair<std::string, std::string>> ended;  // (ended_at, id)
  // Two more than are kept. Each exit is awaited before the next start, so at most two sessions
  // live at once, well under the limit of four.
  for (int i = 0; i < 34; ++i) {
    const PtySessionInfo info = start(shell("exit 0"));
    const auto exit = sink->wait_for_exit(info.id);
    ASSERT_TRUE(exit && exit->ended_at);
    ended.emplace_back(*exit->ended_at, info.id);
  }
  // Orders by end time and, for two exits within the same millisecond, by id. The check below
  // expects the pruning to leave in that same order.
  std::sort(ended.begin(), ended.end());
  // The last exit's pruning follows its event.
  const auto kept = [&] {
    // All these sessions were started with the fixture's one owner, so the running session's owner
    // opens each of them.
    return std::count_if(ended.begin(), ended.end(), [&](const auto& each) {
      return terminal_session_info(*manager, each.second, running.owner).has_value();
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + kPtyTestBound;
  while (kept() > 32 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  for (std::size_t i = 0; i < ended.size(); ++i) {
    SCOPED_TRACE(i);
    const auto found = terminal_session_info(*manager, ended[i].second, running.owner);
    // Of the 34, indexes 0 and 1 are the oldest and must be gone, while 2 to 33, which makes 32,
    // must still be found.
    EXPECT_EQ(found.has_value(), i >= 2);
  }
  EXPECT_TRUE(terminal_session_info(*manager, running.id, running.owner));
}

TEST_F(PtySessionsTest, ASinkThatThrowsStopsNothing) {
  struct ThrowingSink final : PtyEventSink {
    // Throws from the very first event, the Updated of the start, which must succeed nevertheless.
    void emit(PtyEvent) override { throw std::runtime_error("sink failed"); }
  };
  // A manager and sink apart from the fixture's, whose sink therefore stays empty and has no
  // sessions to check at the end.
  auto throwing = new_pty_session_manager(PtyManagerConfig{.sink = std::make_shared<ThrowingSink>(), .max_live = 4});
  auto started = open_terminal_session(throwing, shell("read line; exit 5"));
  ASSERT_TRUE(started);
  ASSERT_TRUE(write_terminal_input(*throwing, started->id, started->owner, "go\r"));
  const auto deadline = std::chrono::steady_clock::now() + kPtyTestBound;
  std::expected<PtySessionInfo, FileError> now;
  // This sink records nothing to wait on, so the manager is asked again and again. The loop ends
  // when the lookup fails, when the state is no longer Running or at the deadline, and the checks
  // below tell these apart.
  while ((now = terminal_session_info(*throwing, started->id, started->owner)) && now->state == PtyState::Running &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, PtyState::Exited);
  EXPECT_EQ(now->exit_code, 5u);
  // Closed here because the end of the test closes only the fixture's manager, yet counts the open
  // terminals of the whole process.
  EXPECT_TRUE(close_all_terminal_sessions(*throwing));
}

}  // namespace
}  // namespace brackmoor::files
