// The command job manager over real processes of dash: the start checks in
// their order and the limits, the record a job leaves, its output bounds,
// stops and time limits of process trees, the desktop's list, and closing.
#include "files/jobs/job_manager.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/text.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

/// Keeps every event of a job, in order. The job's threads may still send
/// the last update after a waiter saw the job done, so the listener holds
/// the log.
struct EventLog : std::enable_shared_from_this<EventLog> {
  std::mutex mutex;
  std::vector<CommandJobEvent> events;
  CommandJobListener listener() {
    // shared_from_this() needs the log to be owned by a shared_ptr already, as the fixture's `log`
    // is.
    return [log = shared_from_this()](CommandJobEvent event) {
      std::lock_guard lock(log->mutex);
      log->events.push_back(std::move(event));
    };
  }
};

/// Whether the process `pid` is gone (or a zombie nobody reaped yet).
bool process_gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(status, text)) return true;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses. The
  // last ')' is therefore the one that closes it, and the state letter stands two characters
  // further on.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

/// The session of process `pid`, from /proc; 0 when it is gone.
pid_t session_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(status, text)) return 0;
  // The fields after the name are the state, the parent, the process group and the session, in
  // that order.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  fields >> state >> parent >> group >> session;
  return session;
}

/// Whether a zombie child of this process is left (ps, as the judge).
bool zombie_children_left() {
  const std::string command = "ps -o stat= --ppid " + std::to_string(::getpid());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) out += line;
    ::pclose(pipe);
  }
  // The listing covers direct children only, one state per line; a 'Z' in any of them is a child
  // that ended and was not reaped.
  return out.find('Z') != std::string::npos;
}

// A manager over temporary folders of its own for each test, with helpers that start a job, wait
// for its end and look at the events and files it left.
class JobManagerTest : public common::async::testing::AsyncTest {
 protected:
  JobManagerTest() {
    fs::create_directory(project());
    manager = *CommandJobManager::open(settings());
  }
  ~JobManagerTest() override {
    // Ends the jobs a test left running. This runs before the members go, so the temporary folders
    // still exist while the jobs finish.
    if (manager) run(manager->close(5s));
  }

  virtual CommandJobSettings settings() { return CommandJobSettings{.data_folder = data.path()}; }
  fs::path project() const { return scratch.path() / "project"; }
  fs::path jobs() const { return data.path() / "command-jobs"; }

  // A start that passes every check; tests change single fields of it to reach the case they want.
  CommandStart request(std::string command) {
    CommandStart start;
    start.chat_id = "chat-1";
    start.project_id = "p1";
    start.project_folder = project().string();
    start.command = std::move(command);
    start.access = ToolAccess::Free;
    start.listener = events.listener();
    return start;
  }

  // A refusal fails the test with the manager's message, and the caller gets null.
  CommandJobPtr start(std::string command, std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    CommandStart start = request(std::move(command));
    start.timeout_ms = timeout_ms;
    auto job = manager->start(std::move(start));
    EXPECT_TRUE(job) << (job ? "" : job.error().message);
    return job ? *job : nullptr;
  }

  // Waits with neither deadline nor token, so it returns when the job is done, and the snapshot
  // holds the final record.
  JobRecord finish(const CommandJobPtr& job) {
    run(CommandJobManager::wait(job, std::nullopt, std::nullopt));
    return CommandJobManager::snapshot(*job);
  }

  JobRecord run_to_end(std::string command, std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    return finish(start(std::move(command), timeout_ms));
  }

  // An event carries either a file change or just an updated record. The final one has no change
  // and a status other than Running. The lock is taken here, so a caller must not hold it.
  bool last_event_is_final() {
    std::lock_guard lock(events.mutex);
    return !events.events.empty() && !events.events.back().change &&
           events.events.back().record.status != JobStatus::Running;
  }

  // Counts every entry of the folder, so a job with its record and its log counts as two.
  std::size_t job_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(jobs()), fs::directory_iterator()));
  }

  // The order matters: the folders are declared before the manager and so outlive it, and `log`
  // comes before `events`, which binds to it.
  TempDir scratch;
  TempDir data;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  EventLog& events = *log;
  std::shared_ptr<CommandJobManager> manager;
};

TEST_F(JobManagerTest, AFailedCommandLeavesItsRecordAndLog) {
  // The shell gets \n as two characters and its printf makes one newline of them, so the output is
  // three bytes.
  const JobRecord record = run_to_end("printf 'a\\nb'; exit 3");
  EXPECT_EQ(record.status, JobStatus::Failed);
  EXPECT_EQ(record.code, 3);
  EXPECT_EQ(record.signal, std::nullopt);
  EXPECT_EQ(record.error, std::nullopt);
  EXPECT_EQ(record.output, "a\nb");
  EXPECT_EQ(record.output_limit, 64'000u);
  EXPECT_EQ(record.timeout_ms, 1'800'000u);
  EXPECT_EQ(record.changed_files, std::vector<std::string>{});
  EXPECT_EQ(record.diff_scan_limited, false);
  EXPECT_EQ(record.output_bytes, 3u);
  EXPECT_EQ(record.log_bytes, 3u);
  EXPECT_TRUE(record.finished_at);
  // The stored file must be exactly the text made from the final snapshot, not merely equal in
  // meaning.
  EXPECT_EQ(read_plain(jobs() / (record.id + ".json")), job_record_text(record));
  EXPECT_EQ(read_plain(jobs() / (record.id + ".log")), "a\nb");
  EXPECT_EQ(run_to_end("true").status, JobStatus::Completed);
  // The final record comes last, after every earlier update.
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return last_event_is_final(); })));
}

TEST_F(JobManagerTest, RunsInTheProjectWithTheEnginesEnvironment) {
  // env -0 ends each entry with a NUL, so a value holding a newline is still one entry.
  const JobRecord record = run_to_end("pwd; env -0");
  // pwd prints the resolved path, which differs from project() if the temporary folder lies behind
  // a symbolic link.
  const std::string canonical = fs::canonical(project()).string();
  ASSERT_TRUE(record.output.starts_with(canonical + "\n"));
  // dash exports PWD itself; everything else is this process's environment.
  std::set<std::string> printed;
  // Skips the line pwd printed: the path and its newline.
  std::stringstream entries(record.output.substr(canonical.size() + 1));
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (!entry.starts_with("PWD=")) printed.insert(entry);
  }
  std::set<std::string> own;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("PWD=")) own.insert(*entry);
  }
  EXPECT_EQ(printed, own);
}

TEST_F(JobManagerTest, AChangedFileIsListedAndReportedBeforeTheLastUpdate) {
  // Both files are new, but only a.txt may be reported; the one under node_modules is left out
  // without marking the scan as limited.
  const JobRecord record = run_to_end("echo x > a.txt; mkdir -p node_modules; echo y > node_modules/b.txt");
  EXPECT_EQ(record.changed_files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(record.diff_scan_limited, false);
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return last_event_is_final(); })));
  // Taken only after the wait above, whose condition locks the same mutex.
  std::lock_guard lock(events.mutex);
  ASSERT_GE(events.events.size(), 2u);
  // The last event is the final record, so the change must be the one just before it.
  const auto& change = events.events[events.events.size() - 2];
  ASSERT_TRUE(change.change);
  EXPECT_EQ(change.change->path, "a.txt");
  EXPECT_FALSE(events.events.back().change);
}

// One row: `change` spoils an otherwise valid request, and `refusal` is the error the start must
// give.
struct StartCase {
  const char* name;
  std::function<void(CommandStart&)> change;
  FileError refusal;
  // GoogleTest finds this by argument lookup and prints the row's name in its messages instead of
  // the object's bytes.
  friend void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }
};

class JobStartChecks : public JobManagerTest, public ::testing::WithParamInterface<StartCase> {};

// A refused start must come back as an error at once and leave the jobs folder empty, without even
// a record of the refusal.
TEST_P(JobStartChecks, RefuseInTheirOrderAndWriteNothing) {
  CommandStart start = request("true");
  GetParam().change(start);
  EXPECT_EQ(manager->start(std::move(start)), std::unexpected(GetParam().refusal));
  EXPECT_EQ(job_files(), 0u);
}

const FileError kReadOnly{kReadOnlyAccessText, FileErrorKind::NotPermitted};
const FileError kNeedsApproval{kCommandApprovalText, FileErrorKind::ApprovalNeeded};
const FileError kInvalid{kInvalidCommandText, FileErrorKind::InvalidArgument};
const FileError kCancelled{"Operation was cancelled.", FileErrorKind::Cancelled};
const FileError kNoFolder{kChooseProjectFolderText, FileErrorKind::NoProjectFolder};

// Copies of a token share their state, so the request's copy is cancelled as well.
common::async::CancellationToken cancelled_token() {
  common::async::CancellationToken token;
  token.cancel();
  return token;
}

// Rows that break two rules fix the order of the checks: access comes before the command text, the
// text before cancellation, and cancellation before the folder. In the wide-character row 19,999
// units plus the two of U+1F600 make 20,001, one over the limit. The row with a NUL gives its
// length, 6, because the string would otherwise end after "true". Row names become part of the
// test names, so they hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, JobStartChecks,
    ::testing::Values(
        StartCase{"read_only_before_a_blank_command", [](CommandStart& s) { s.access = ToolAccess::ReadOnly; s.command = " "; }, kReadOnly},
        StartCase{"unapproved", [](CommandStart& s) { s.access = ToolAccess::Approval; }, kNeedsApproval},
        StartCase{"blank_before_cancelled", [](CommandStart& s) { s.command = " \t\u3000"; s.cancel = cancelled_token(); }, kInvalid},
        StartCase{"too_long", [](CommandStart& s) { s.command = std::string(20'001, 'x'); }, kInvalid},
        StartCase{"too_long_by_a_wide_character", [](CommandStart& s) { s.command = std::string(19'999, 'x') + "\U0001F600"; }, kInvalid},
        StartCase{"holding_nul", [](CommandStart& s) { s.command = std::string("true\0x", 6); }, kInvalid},
        StartCase{"cancelled_before_no_folder", [](CommandStart& s) { s.cancel = cancelled_token(); s.project_folder = "/nonexistent"; }, kCancelled},
        StartCase{"no_folder", [](CommandStart& s) { s.project_folder.clear(); }, kNoFolder},
        StartCase{"missing_folder", [](CommandStart& s) { s.project_folder = "/nonexistent/folder"; }, kNoFolder},
        StartCase{"file_as_folder", [](CommandStart& s) { s.project_folder = "/etc/hostname"; }, kNoFolder}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the acceptance of the start is checked, not what the commands do; the fixture's close ends
// whatever still runs.
TEST_F(JobManagerTest, ApprovedAndLongestCommandsStart) {
  CommandStart approved = request("true");
  approved.access = ToolAccess::Approval;
  approved.approved = true;
  EXPECT_TRUE(manager->start(std::move(approved)));
  // 20,000 UTF-16 units: a character above U+FFFF counts two.
  EXPECT_TRUE(manager->start(request(std::string(19'998, ' ') + "\U0001F600")));
}

// The range is 1,000 to 1,800,000 ms: 999 is raised to the lower end, 5,000,000 is cut to the
// upper one, 90,000 passes unchanged, and no value at all means the upper end.
TEST_F(JobManagerTest, TimeLimitsAreClamped) {
  for (const auto& [given, expected] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
           {0, 1'000}, {999, 1'000}, {90'000, 90'000}, {5'000'000, 1'800'000}, {std::nullopt, 1'800'000}}) {
    EXPECT_EQ(run_to_end("true", given).timeout_ms, expected);
  }
}

TEST_F(JobManagerTest, TimedOutJobEndsByItsSignalAndTakesItsBackgroundProcessAlong) {
  // The second sleep keeps the shell alive past its limit of one second; the first is a background
  // process whose pid is the only output.
  const JobRecord record = run_to_end("sleep 100 & echo $!; sleep 5", 1'000);
  EXPECT_EQ(record.status, JobStatus::TimedOut);
  EXPECT_TRUE(record.timed_out);
  // A process ended by a signal has no exit code, so just one of the two is set.
  EXPECT_EQ(record.code, std::nullopt);
  EXPECT_EQ(record.signal, "SIGKILL");
  EXPECT_EQ(record.timeout_ms, 1'000u);
  const pid_t sleeper = std::stoi(record.output);
  // Polled, because the background process may take a moment to die after the job is reported as
  // done.
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return process_gone(sleeper); })));
}

TEST_F(JobManagerTest, ABackgroundProcessHoldingThePipesKeepsTheJobRunningUntilStopped) {
  // The background sleep inherits both output pipes from the shell, and $$ prints the shell's own
  // pid.
  CommandJobPtr job = start("sleep 100 & echo started $$");
  // The shell has printed its pid and ended; the sleep still holds the pipes.
  ASSERT_TRUE(run(common::async::testing::eventually(
      [&] { return CommandJobManager::snapshot(*job).output.ends_with("\n"); })));
  const std::string printed = CommandJobManager::snapshot(*job).output;
  ASSERT_TRUE(printed.starts_with("started "));
  // Skips the eight characters of "started ".
  const pid_t shell = std::stoi(printed.substr(8));
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return process_gone(shell); })));
  // The wait runs into its deadline: the shell is gone, but the job is not over while a pipe is
  // still open.
  run(CommandJobManager::wait(job, 100ms, std::nullopt));
  EXPECT_EQ(CommandJobManager::snapshot(*job).status, JobStatus::Running);
  CommandJobManager::stop(job, false);
  const JobRecord record = finish(job);
  EXPECT_EQ(record.status, JobStatus::Stopped);
  EXPECT_TRUE(record.cancelled);
  // The stop adds nothing to the output.
  EXPECT_EQ(record.output, printed);
}

TEST_F(JobManagerTest, AStopEndsADescendantThatLeftTheGroupHoldingThePipes) {
  // setsid gives the sleep a session and a process group of its own, so a signal to the job's
  // group does not reach it.
  CommandJobPtr job = start("setsid sleep 100 & echo $!; sleep 100");
  ASSERT_TRUE(run(common::async::testing::eventually(
      [&] { return CommandJobManager::snapshot(*job).output.ends_with("\n"); })));
  const pid_t escaped = std::stoi(CommandJobManager::snapshot(*job).output);
  // The pid may be printed before setsid has taken effect. A stop at that point would find the
  // sleep still in the group, and the test would show nothing.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return session_of(escaped) == escaped; })));
  CommandJobManager::stop(job, false);
  EXPECT_EQ(finish(job).status, JobStatus::Stopped);
  // Its own session took it out of the group, not out of the job.
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return process_gone(escaped); })));
  // Cleans up when the expectation above failed, so that no sleep is left on the machine.
  if (!process_gone(escaped)) ::kill(escaped, SIGKILL);
}

TEST_F(JobManagerTest, StopAfterTheEndLeavesTheStatusToTheExitCode) {
  CommandJobPtr job = start("exit 0");
  finish(job);
  // The job has already ended, so this must change neither the status nor the cancelled flag.
  CommandJobManager::stop(job, false);
  const JobRecord record = CommandJobManager::snapshot(*job);
  EXPECT_EQ(record.status, JobStatus::Completed);
  EXPECT_FALSE(record.cancelled);
}

TEST_F(JobManagerTest, AFloodKeepsEveryBound) {
  // Writes 10 MiB, 10,485,760 bytes. All of it is counted in output_bytes, the log stops at 8 MiB,
  // 8,388,608 bytes, and the record keeps the last 64,000 characters.
  const JobRecord record = run_to_end("head -c 10485760 /dev/zero | tr '\\0' a");
  EXPECT_EQ(record.status, JobStatus::Completed);
  EXPECT_EQ(record.output_bytes, 10'485'760u);
  EXPECT_EQ(record.log_bytes, 8'388'608u);
  EXPECT_TRUE(record.log_truncated);
  EXPECT_TRUE(record.output_truncated);
  EXPECT_EQ(record.output, std::string(64'000, 'a'));
  EXPECT_EQ(fs::file_size(jobs() / (record.id + ".log")), 8'388'608u);
}

TEST_F(JobManagerTest, AWideCharacterAtTheCutIsDroppedWhole) {
  // The output is "a", one four-byte character that counts as two units, and 63,999 times "b":
  // 64,002 units. Dropping the "a" leaves 64,001, still one too many. Half a character cannot be
  // kept, so the wide one goes whole and 63,999 units remain.
  const JobRecord record = run_to_end("printf 'a\\360\\237\\230\\200'; head -c 63999 /dev/zero | tr '\\0' b");
  EXPECT_EQ(record.output, std::string(63'999, 'b'));
  EXPECT_TRUE(record.output_truncated);
}

TEST_F(JobManagerTest, AMixedFloodKeepsTheNewestWholeCharacters) {
  // ASCII runs of several lengths between two-, three- and four-byte characters,
  // written one pattern at a time, so that the reads and cuts fall at many places.
  const std::string pattern = "abcdefgh\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80ijklmnopqrstu\nvw\xF0\x9F\x98\x80xyz0123";
  std::string full;
  for (int i = 0; i < 5000; ++i) full += pattern;
  // The reference: the longest run of whole characters at the end holding at most 64,000 UTF-16 units.
  std::size_t cut = full.size();
  // One pattern is 44 bytes and 37 units. 1,729 whole patterns make 63,973 units, and the 27 left
  // over reach back exactly to the first four-byte character of the pattern before them.
  std::size_t units = 0;
  while (cut > 0) {
    std::size_t start = cut - 1;
    while ((static_cast<unsigned char>(full[start]) & 0xC0) == 0x80) --start;
    // Four bytes in UTF-8 are a surrogate pair in UTF-16, two units; every shorter character is
    // one.
    const std::size_t width = cut - start == 4 ? 2 : 1;
    // The character that would pass the limit is left out whole, and `cut` stays at the start of
    // the one after it.
    if (units + width > 64'000) break;
    units += width;
    cut = start;
  }
  const JobRecord record = run_to_end(
      "/usr/bin/python3 -c \"import os\n"
      "for i in range(5000): os.write(1, b'abcdefgh\\xc3\\xa9\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80ijklmnopqrstu\\nvw"
      "\\xf0\\x9f\\x98\\x80xyz0123')\"");
  // Every byte is counted, 5,000 times 44 or 220,000, though only the end is kept.
  EXPECT_EQ(record.output_bytes, full.size());
  EXPECT_TRUE(record.output_truncated);
  EXPECT_EQ(record.output, full.substr(cut));
  // A last piece that is not a whole number of eight-byte words cuts exactly.
  EXPECT_EQ(run_to_end("head -c 100000 /dev/zero | tr '\\0' a; printf bcd").output, std::string(63'997, 'a') + "bcd");
}

TEST_F(JobManagerTest, SplitAndInvalidOutputIsDecodedOnce) {
  // The first two bytes of a three-byte character arrive 0.2 seconds before the third. They must
  // be held back and joined with it, not decoded as broken; the 0xFF after them is invalid and
  // gives one replacement character.
  EXPECT_EQ(run_to_end("/usr/bin/python3 -c \"import sys, time\n"
                       "sys.stdout.buffer.write(b'\\xe2\\x82'); sys.stdout.flush(); time.sleep(0.2)\n"
                       "sys.stdout.buffer.write(b'\\xac\\xff')\"")
                .output,
            "\u20AC\uFFFD");
  // A character still unfinished when the output ends gives one replacement character for its two
  // bytes, not two.
  EXPECT_EQ(run_to_end("printf 'x\\342\\202'").output, "x\uFFFD");
}

// In the first command the byte on standard error is invalid alone and gives U+FFFD at once, while
// the two bytes on standard output wait for their own third byte. Hence the replacement character
// comes before the euro sign.
TEST_F(JobManagerTest, BothPipesAreServedAtOnceEachWithItsOwnDecoder) {
  // A character begun on standard output is not finished by a byte on standard error.
  EXPECT_EQ(run_to_end("/usr/bin/python3 -c \"import os, time\n"
                       "os.write(1, b'\\xe2\\x82'); time.sleep(0.1)\n"
                       "os.write(2, b'\\xac'); time.sleep(0.1)\n"
                       "os.write(1, b'\\xac')\"")
                .output,
            "\uFFFD\u20AC");
  // One writer taking turns on both pipes blocks unless both are drained.
  const JobRecord record = run_to_end(
      "/usr/bin/python3 -c \"import os\n"
      "for i in range(64): os.write(2, b'e' * 16384); os.write(1, b'o' * 16384)\"");
  EXPECT_EQ(record.status, JobStatus::Completed);
  // 64 rounds of 16,384 bytes on each of the two pipes make 2,097,152. That is below the log's
  // bound, so the log holds all of it.
  EXPECT_EQ(record.output_bytes, 2'097'152u);
  EXPECT_EQ(record.log_bytes, 2'097'152u);
  EXPECT_EQ(record.output.size(), 64'000u);
  // No replacement character may appear where the text of the two pipes meets.
  EXPECT_EQ(record.output.find_first_not_of("eo"), std::string::npos);
}

TEST_F(JobManagerTest, EightRunningJobsFillTheLimit) {
  std::vector<CommandJobPtr> running;
  for (int i = 0; i < 8; ++i) running.push_back(start("sleep 30"));
  EXPECT_TRUE(manager->has_running(std::nullopt));
  EXPECT_TRUE(manager->has_running("p1"));
  EXPECT_FALSE(manager->has_running("p2"));
  // Eight jobs with a record and a log each. The files can appear after start() has returned, and
  // the count has to be settled before the refusal below is checked against it.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return job_files() == 16; })));
  EXPECT_EQ(manager->start(request("true")),
            std::unexpected(FileError{"Eight commands are already running. Stop one before starting another.",
                                      FileErrorKind::Unavailable}));
  // The ninth command was refused without writing anything.
  EXPECT_EQ(job_files(), 16u);
  CommandJobManager::stop(running[0], false);
  // The place is free only once the stopped job has ended, so the test waits for that before it
  // starts another.
  finish(running[0]);
  EXPECT_TRUE(manager->start(request("true")));
}

TEST_F(JobManagerTest, FindsTheChatsJobsLiveOrStored) {
  CommandJobPtr job = start("true");
  finish(job);
  const std::string id = CommandJobManager::id_of(*job);
  // A job this manager ran is found as the live job, even after its end.
  EXPECT_TRUE(std::holds_alternative<CommandJobPtr>(*manager->find(id, "chat-1")));
  const FileError other{kOtherChatCommandText, FileErrorKind::NotPermitted};
  // The chat is checked too: the right id asked for by another chat is refused, not reported as
  // missing.
  EXPECT_EQ(manager->find(id, "chat-2"), std::unexpected(other));
  EXPECT_EQ(manager->find("", "chat-1"), std::unexpected(FileError{kInvalidCommandIdText, FileErrorKind::InvalidArgument}));
  // Well formed but unknown, which is a different error from the empty id above.
  EXPECT_EQ(manager->find("00000000-0000-4000-8000-000000000000", "chat-1"),
            std::unexpected(FileError{kNotFoundText, FileErrorKind::NotFound}));

  // A stored record of an earlier engine that still says "running".
  JobRecord stored = CommandJobManager::snapshot(*job);
  // Under a new id the record exists only on disk, with no live job behind it.
  stored.id = "00000000-0000-4000-8000-000000000001";
  stored.status = JobStatus::Running;
  ASSERT_TRUE(write_job_record(jobs(), stored));
  auto found = manager->find(stored.id, "chat-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<JobRecord>(*found).status, JobStatus::Interrupted);
  EXPECT_EQ(std::get<JobRecord>(*found).error, kAppRestartedText);
  // The interruption is only in the answer; the file keeps what it said.
  EXPECT_EQ(read_job_record(jobs(), stored.id)->status, JobStatus::Running);
  EXPECT_EQ(manager->find(stored.id, "chat-2"), std::unexpected(other));
}

TEST_F(JobManagerTest, WaitsEndAtTheDeadlineOrTheCancellation) {
  CommandJobPtr job = start("sleep 30");
  // Returns after 50 ms although the job goes on.
  run(CommandJobManager::wait(job, 50ms, std::nullopt));
  common::async::CancellationToken token;
  // Cancels from another thread while the wait below is blocked; it is joined before the token it
  // refers to goes away.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  run(CommandJobManager::wait(job, std::nullopt, token));
  canceller.join();
  // Neither the deadline nor the token of a wait stops the job; only the token given at its start
  // does that.
  EXPECT_EQ(CommandJobManager::snapshot(*job).status, JobStatus::Running);
}

TEST_F(JobManagerTest, ListsTheChatsSixtyNewestJobsOnce) {
  CommandJobPtr live = start("sleep 30");
  // 75 stored jobs of the chat (the newest a "running" one) and one of another chat.
  for (int n = 0; n < 75; ++n) {
    JobRecord record = CommandJobManager::snapshot(*live);
    // 24 fixed characters, 12 digits and the closing NUL.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    record.id = id;
    record.status = n == 74 ? JobStatus::Running : JobStatus::Completed;
    record.started_at = "2026-01-01T00:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n % 60) + "." +
                        (n < 60 ? "000" : "500") + "Z";
    ASSERT_TRUE(write_job_record(jobs(), record));
  }
  JobRecord foreign = CommandJobManager::snapshot(*live);
  // Differs from the listed jobs by its chat, so it must not show up whatever its start time.
  foreign.id = "00000000-0000-4000-8000-999999999999";
  foreign.chat_id = "chat-2";
  ASSERT_TRUE(write_job_record(jobs(), foreign));
  // The live job is now in memory and on disk at once, which is where it could be listed twice.
  ASSERT_TRUE(run(common::async::testing::eventually(
      [&] { return fs::exists(jobs() / (CommandJobManager::id_of(*live) + ".json")); })));

  const std::vector<JobRecord> listed = manager->list_chat("chat-1");
  // The chat has 76 jobs, 75 stored and one live, and the list stops at 60.
  ASSERT_EQ(listed.size(), 60u);
  EXPECT_EQ(listed[0].id, CommandJobManager::id_of(*live));
  EXPECT_EQ(listed[0].status, JobStatus::Running);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const JobRecord& a, const JobRecord& b) { return a.started_at > b.started_at; }));
  const auto interrupted = std::count_if(listed.begin(), listed.end(),
                                         [](const JobRecord& r) { return r.status == JobStatus::Interrupted; });
  // Only the stored record that says "running" counts as interrupted. The live job's file says so
  // as well, but the live job is what gets listed.
  EXPECT_EQ(interrupted, 1);
  for (const JobRecord& record : listed) EXPECT_EQ(record.chat_id, "chat-1");
}

TEST_F(JobManagerTest, AChatsShutdownStopsOnlyItsJobs) {
  CommandJobPtr mine = start("sleep 30");
  CommandStart other = request("sleep 30");
  other.chat_id = "chat-2";
  CommandJobPtr theirs = *manager->start(std::move(other));
  run(manager->shutdown_chat("chat-1"));
  // Checked without a further wait, so the shutdown must return only after the chat's job has
  // ended.
  EXPECT_EQ(CommandJobManager::snapshot(*mine).status, JobStatus::Stopped);
  EXPECT_EQ(CommandJobManager::snapshot(*theirs).status, JobStatus::Running);
}

TEST_F(JobManagerTest, TheRecordsOfDeletedChatsGoWithTheirLogsButARunningJobKeepsItsOwn) {
  const auto for_chat = [&](const std::string& chat, std::string command) {
    CommandStart start = request(std::move(command));
    start.chat_id = chat;
    auto job = manager->start(std::move(start));
    EXPECT_TRUE(job);
    return *job;
  };
  // The quotes are escaped in the record's JSON, so this chat is found only if its id is decoded
  // before it is compared.
  const std::string quoted = "odd \"quoted\" chat";
  CommandJobPtr done = for_chat("chat-1", "echo one");
  CommandJobPtr odd = for_chat(quoted, "echo two");
  CommandJobPtr kept = for_chat("chat-2", "echo three");
  CommandJobPtr running = for_chat("chat-1", "sleep 30");
  for (const CommandJobPtr& job : {done, odd, kept}) finish(job);
  // Without the file on disk its survival below would prove nothing.
  ASSERT_TRUE(run(common::async::testing::eventually(
      [&] { return fs::exists(jobs() / (CommandJobManager::id_of(*running) + ".json")); })));
  // An earlier engine's record of the chat, and files that are no job's record.
  JobRecord stored = CommandJobManager::snapshot(*done);
  stored.id = "00000000-0000-4000-8000-000000000001";
  // Says "running" but has no live job behind it, so it must be removable, unlike the job that
  // really runs.
  stored.status = JobStatus::Running;
  ASSERT_TRUE(write_job_record(jobs(), stored));
  write_plain(jobs() / (stored.id + ".log"), "old output");
  write_plain(jobs() / "00000000-0000-4000-8000-000000000002.json", R"({"chatId":"chat-1","id":"x"})");
  write_plain(jobs() / "notes.json", R"({"id":"notes","chatId":"chat-1"})");

  EXPECT_EQ(manager->stored_job_chats(), (std::set<std::string>{"chat-1", "chat-2", quoted}));
  // The finished job of chat-1, the one with the quoted chat and the stored record make three. The
  // running job is passed over, and the unknown chat adds nothing.
  EXPECT_EQ(manager->remove_chat_records({"chat-1", quoted, "no such chat"}), 3u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(jobs())) left.insert(entry.path().filename().string());
  const std::string kept_id = CommandJobManager::id_of(*kept);
  const std::string running_id = CommandJobManager::id_of(*running);
  // Each removed record took its log along, and the two files that are not records stay although
  // they name chat-1.
  EXPECT_EQ(left, (std::set<std::string>{kept_id + ".json", kept_id + ".log", running_id + ".json", running_id + ".log",
                                         "00000000-0000-4000-8000-000000000002.json", "notes.json"}));
  const FileError missing{kNotFoundText, FileErrorKind::NotFound};
  EXPECT_EQ(manager->find(stored.id, "chat-1"), std::unexpected(missing));

  // Once it ended, the running job's record goes too.
  run(manager->shutdown_chat("chat-1"));
  // Only the formerly running job is left to count; the chat's other records are gone already.
  EXPECT_EQ(manager->remove_chat_records({"chat-1"}), 1u);
  EXPECT_FALSE(fs::exists(jobs() / (running_id + ".json")));
  EXPECT_FALSE(fs::exists(jobs() / (running_id + ".log")));
}

TEST_F(JobManagerTest, ATokenCancelledDuringTheRunStopsTheJob) {
  common::async::CancellationToken token;
  CommandStart start = request("sleep 30");
  start.cancel = token;
  CommandJobPtr job = *manager->start(std::move(start));
  // The cancellation may come before or after the process has started.
  token.cancel();
  const JobRecord record = finish(job);
  EXPECT_EQ(record.status, JobStatus::Stopped);
  // If it came first the record says so in its error; if the process was already running there is
  // no error.
  EXPECT_TRUE(record.error == std::nullopt || record.error == kCancelledBeforeStartText);
}

TEST_F(JobManagerTest, StopsAtEveryStageEndStopped) {
  // The delays, from none to 20 ms, let the stop fall at different points of the start. The
  // outcome may differ, but the status must not.
  for (int delay_us : {0, 100, 1'000, 5'000, 20'000}) {
    CommandJobPtr job = start("sleep 30");
    ::usleep(static_cast<useconds_t>(delay_us));
    CommandJobManager::stop(job, false);
    const JobRecord record = finish(job);
    EXPECT_EQ(record.status, JobStatus::Stopped) << delay_us;
    // Either the command never started, or its process was killed.
    EXPECT_TRUE(record.error == kCancelledBeforeStartText || record.signal == "SIGKILL") << delay_us;
  }
}

TEST_F(JobManagerTest, ClosingStopsEveryJobAndRefusesNewOnes) {
  // The returned jobs are not kept; the manager alone has to find and stop them.
  for (int i = 0; i < 3; ++i) start("sleep 30");
  // True only when every job finished within the five seconds.
  EXPECT_TRUE(run(manager->close(5s)));
  // The fixture closes the manager a second time after this test, so a repeated close has to be
  // harmless.
  EXPECT_FALSE(manager->has_running(std::nullopt));
  EXPECT_EQ(manager->start(request("true")),
            std::unexpected(FileError{kCommandHostClosingText, FileErrorKind::Unavailable}));
}

TEST_F(JobManagerTest, ALeftBehindProcessEndsWithTheManagerAndLeavesNoZombie) {
  // Orphaned descendants now become children of this process instead of init's, so it can reap
  // them. The setting stays for the rest of the test process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The sleep sends its output elsewhere and so holds neither pipe: the job completes while it is
  // still running.
  const JobRecord record = run_to_end("sleep 100 >/dev/null 2>&1 & echo $!");
  EXPECT_EQ(record.status, JobStatus::Completed);
  const pid_t sleeper = std::stoi(record.output);
  // Shows that the normal end of a job leaves such a process alone; otherwise the checks below
  // would prove nothing.
  EXPECT_FALSE(process_gone(sleeper));
  EXPECT_TRUE(run(manager->close(5s)));
  manager->end_leftover_processes();
  // Not polled: the process must be gone by the time the call returns.
  EXPECT_TRUE(process_gone(sleeper));
  // process_gone() also accepts a zombie, so reaping needs this check of its own.
  EXPECT_FALSE(zombie_children_left());
}

}  // namespace
}  // namespace brackmoor::files
