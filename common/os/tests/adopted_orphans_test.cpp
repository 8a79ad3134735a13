// This test process is made a subreaper, as the engine is, so an orphan of
// a child's tree comes back to it as it would to the engine.
#include "common/os/adopted_orphans.h"

#include "common/os/child.h"
#include "common/os/files.h"
#include "common/os/tests/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace brackmoor::common::os {

void PrintTo(const ProcessStat& stat, std::ostream* out) {
  *out << "{state " << stat.state << ", parent " << stat.parent << ", start " << stat.start_time << "}";
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Only a guard against a hang; nothing here is expected to take long.
constexpr auto kReapBound = std::chrono::seconds(30);

bool within_bound(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kReapBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool is_zombie(pid_t pid) {
  const std::optional<ProcessStat> stat = read_process_stat(pid);
  return stat && stat->state == 'Z';
}

// A stat line as the kernel writes it, with `name` as field 2.
std::string stat_line(const std::string& name, const std::string& parent, const std::string& start) {
  return "4242 (" + name + ") S " + parent + " 4242 4242 0 -1 4194560 98 0 0 0 3 1 0 0 20 0 1 0 " + start +
         " 3133440 358 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 7 0 0 0 0 0\n";
}

struct ParseCase {
  std::string name;
  std::string line;
  std::optional<ProcessStat> expected;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ProcessStatParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ProcessStatParse, CountsTheFieldsFromTheNamesLastParenthesis) {
  EXPECT_EQ(parse_process_stat(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    AdoptedOrphans, ProcessStatParse,
    ::testing::Values(ParseCase{"plain", stat_line("sleep", "1", "98765"), ProcessStat{'S', 1, 98765}},
                      ParseCase{"spaces_and_numbers", stat_line("a b 7 8 9", "77", "5"), ProcessStat{'S', 77, 5}},
                      ParseCase{"closing_parentheses", stat_line("x) Z 3 (y) 4", "12", "600"),
                                ProcessStat{'S', 12, 600}},
                      ParseCase{"only_parentheses", stat_line(")) ((", "2", "18446744073709551615"),
                                ProcessStat{'S', 2, 18446744073709551615ULL}},
                      ParseCase{"cut_before_the_start_time", "4242 (sleep) S 1 4242 4242 0 -1 4194560", std::nullopt},
                      ParseCase{"no_name", "4242 sleep S 1", std::nullopt},
                      ParseCase{"parent_not_a_number", stat_line("sleep", "1x", "98765"), std::nullopt},
                      ParseCase{"empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

class AdoptedOrphansTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  Child spawn_shell(const std::string& script, Stdio out = Stdio::Null) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    options.stdout_mode = out;
    auto child = Child::spawn(io_.get_executor(), options);
    if (!child) throw std::runtime_error("spawn failed: " + describe_error(child.error()));
    return std::move(*child);
  }

  struct Orphan {
    pid_t pid = -1;
    StartTime since = 0;  // when its first parent started
  };

  // Runs `command` in a session of its own from a forked parent, which then
  // exits and is reaped: the command's process comes back to this one, as
  // one does whose supervisor was ended by someone else. (A Child's own
  // supervisor keeps such a process, and ends it with the Child.)
  Orphan start_orphan(const std::string& command) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
      ::dup2(ends[1], STDOUT_FILENO);
      ::close(ends[0]);
      ::close(ends[1]);
      const std::string script = "setsid sh -c 'echo $$; exec " + command + "' &";
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    Orphan orphan;
    orphan.since = process_start_time(parent).value_or(0);
    EXPECT_GT(orphan.since, 0u);
    std::string line;
    char c = 0;
    while (::read(ends[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(ends[0]);
    orphan.pid = std::stoi(line);
    EXPECT_EQ(::waitpid(parent, nullptr, 0), parent);
    EXPECT_NE(::getsid(orphan.pid), parent);
    return orphan;
  }

  asio::io_context io_;
  testing::TempDir temp_;
};

// Its name, as /proc shows it, is read past spaces and parentheses.
class AdoptedOrphanNamed : public AdoptedOrphansTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AdoptedOrphanNamed, ComesBackAndIsReapedOnceItExits) {
  const std::string name = GetParam();
  const std::filesystem::path program = temp_ / name;
  std::filesystem::create_symlink("/bin/sleep", program);
  const Orphan orphan = start_orphan("\"" + program.string() + "\" 1000");
  ASSERT_TRUE(within_bound(
      [&] { return testing::read_plain("/proc/" + std::to_string(orphan.pid) + "/comm") == name + "\n"; }));
  const std::optional<ProcessStat> stat = read_process_stat(orphan.pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, ::getpid());
  EXPECT_GE(stat->start_time, orphan.since);

  // Running: counted, not reaped.
  EXPECT_EQ(reap_adopted_orphans(orphan.since), 1u);
  EXPECT_EQ(::kill(orphan.pid, 0), 0);
  ASSERT_EQ(::kill(orphan.pid, SIGKILL), 0);
  EXPECT_TRUE(within_bound([&] { return reap_adopted_orphans(orphan.since) == 0; }));
  EXPECT_FALSE(read_process_stat(orphan.pid));
  EXPECT_EQ(::waitpid(orphan.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(AdoptedOrphans, AdoptedOrphanNamed, ::testing::Values("sleeper", "a) b (c 1 2"),
                         [](const auto& info) { return info.index == 0 ? "plain" : "spaces_and_parentheses"; });

TEST_F(AdoptedOrphansTest, AChildsOwnLeadersAndTheSupervisorAreNeverTaken) {
  Child exited = spawn_shell("exit 7");
  Child running = spawn_shell("exec sleep 1000");
  ASSERT_TRUE(within_bound([&] { return is_zombie(exited.id()); }));
  // Every child of this process started before either leader: the supervisor too.
  EXPECT_EQ(reap_adopted_orphans(0), 0u);
  EXPECT_TRUE(is_zombie(exited.id()));
  EXPECT_EQ(exited.try_wait(), (ExitStatus{7, std::nullopt}));
  EXPECT_FALSE(running.try_wait());
  running.kill_tree(SIGKILL);
  ASSERT_TRUE(within_bound([&] { return is_zombie(running.id()); }));
  EXPECT_EQ(reap_adopted_orphans(0), 0u);
  EXPECT_EQ(running.try_wait(), (ExitStatus{std::nullopt, SIGKILL}));
}

// The start time says which running orphans count; an exited one is
// reaped however old, so one that outlived its browser's wait is not left.
TEST_F(AdoptedOrphansTest, AnOlderOrphanIsNotCountedButReapedOnceItExits) {
  const Orphan running = start_orphan("sleep 1000");
  const std::optional<StartTime> started = process_start_time(running.pid);
  ASSERT_TRUE(started);
  EXPECT_EQ(reap_adopted_orphans(*started + 1), 0u);
  EXPECT_EQ(reap_adopted_orphans(*started), 1u);
  const Orphan exited = start_orphan("true");
  ASSERT_TRUE(within_bound([&] { return is_zombie(exited.pid); }));
  const std::optional<StartTime> later = process_start_time(exited.pid);
  ASSERT_TRUE(later);
  (void)reap_adopted_orphans(*later + 1);
  EXPECT_FALSE(read_process_stat(exited.pid));
  ::kill(running.pid, SIGKILL);
  ASSERT_TRUE(within_bound([&] {
    (void)reap_adopted_orphans(0);
    return !read_process_stat(running.pid);
  }));
}

}  // namespace
}  // namespace brackmoor::common::os
