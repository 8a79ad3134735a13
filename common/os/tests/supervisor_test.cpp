// Each child's supervisor is judged from outside its owner: a forked owner
// starts children through Child, each a tree with members that leave its
// group and its session, and the test finds every member by a mark in its
// environment, which all of them inherit and the supervisor does not have.
#include "common/os/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/os/child.h"

namespace brackmoor::common::os {
namespace {

// Only a guard against a hang: without the supervisor the tree lives 300 s.
constexpr auto kTreeBound = std::chrono::seconds(30);
constexpr char kMarkName[] = "BRACKMOOR_TREE_MARK";

// A tree whose members ignore SIGTERM: one in a session of its own, one
// left behind by a subshell that ended, one a daemon started the classic
// way (a new session whose first process exits), and a plain background one.
constexpr char kTreeScript[] =
    "trap '' TERM; setsid sleep 300 & (sleep 300 &); setsid sh -c 'sleep 300 & exit 0' & sleep 300 & "
    "echo ready; wait";
// The leader and its four sleeps, once the subshells have ended.
constexpr std::size_t kTreeSize = 5;

// How many processes carry `mark` in their environment now.
std::size_t count_marked(const std::string& mark) {
  const std::string entry = std::string(kMarkName) + "=" + mark;
  std::size_t count = 0;
  DIR* proc = ::opendir("/proc");
  while (const dirent* item = ::readdir(proc)) {
    if (item->d_name[0] < '1' || item->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + item->d_name + "/environ");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string status;
    std::ifstream state(std::string("/proc/") + item->d_name + "/stat");
    std::getline(state, status);
    const auto name_end = status.rfind(')');
    if (name_end != std::string::npos && status.compare(name_end + 2, 1, "Z") == 0) continue;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      if (text.compare(at, end - at, entry) == 0) {
        ++count;
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  ::closedir(proc);
  return count;
}

bool within_tree_bound(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kTreeBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A tree with a member the supervisor may not signal once the owner gave
// up CAP_KILL: it runs as another user, and the one beside it as this one.
constexpr char kForeignTreeScript[] =
    "setpriv --reuid=65534 --regid=65534 --clear-groups sleep 300 & sleep 300 & echo ready; wait";
// The leader and its two sleeps.
constexpr std::size_t kForeignTreeSize = 3;

// The owner: acts on each byte read from `control`; at the end of
// `control` it exits without ending its children. Never returns.
//   s  start a tree          t  start one from a thread that ends at the next byte
//   k  kill_tree(SIGKILL)    d  destroy every Child
//   l  start trees until killed
//   c  give up CAP_KILL for every later start, and say "dropped"
//   f  start a tree with a member of another user
//   D  destroy every Child, and say "destroyed"
[[noreturn]] void run_owner(int control, int tree_out, const std::string& mark) {
  ::dup2(tree_out, STDOUT_FILENO);
  boost::asio::io_context io;
  std::vector<Child> children;
  auto start = [&](const char* script = kTreeScript) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    options.stdout_mode = Stdio::Inherit;
    options.set_environment = {{kMarkName, mark}};
    auto child = Child::spawn(io.get_executor(), options);
    if (!child) ::_exit(3);
    return std::move(*child);
  };
  char byte = 0;
  while (::read(control, &byte, 1) == 1) {
    if (byte == 's') children.push_back(start());
    if (byte == 't') {
      std::thread([&] {
        children.push_back(start());
        (void)::read(control, &byte, 1);  // ends when told
      }).join();
    }
    if (byte == 'k') {
      for (Child& child : children) child.kill_tree(SIGKILL);
    }
    if (byte == 'd') children.clear();
    if (byte == 'c') {
      // Out of the bounding set, so no program this one starts has it.
      const bool dropped = ::prctl(PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0) == 0;
      (void)!::write(STDOUT_FILENO, dropped ? "dropped\n" : "kept\n", dropped ? 8 : 5);
    }
    if (byte == 'f') children.push_back(start(kForeignTreeScript));
    if (byte == 'D') {
      children.clear();
      (void)!::write(STDOUT_FILENO, "destroyed\n", 10);
    }
    if (byte == 'l') {
      for (;;) children.push_back(start());
    }
  }
  // Children still held: nothing but their supervisors ends them now.
  ::_exit(0);
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { start_owner(); }

  void TearDown() override {
    if (control_ >= 0) ::close(control_);
    if (owner_ > 0) {
      ::kill(owner_, SIGKILL);
      ::waitpid(owner_, nullptr, 0);
    }
    if (tree_ >= 0) ::close(tree_);
    // Whatever a failed case left is ended here, never left running.
    kill_marked();
  }

  void start_owner() {
    mark_ = std::to_string(::getpid()) + "-" + std::to_string(++round_);
    int control[2];
    int tree[2];
    ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(tree, O_CLOEXEC), 0);
    owner_ = ::fork();
    ASSERT_GE(owner_, 0);
    if (owner_ == 0) {
      ::close(control[1]);
      ::close(tree[0]);
      run_owner(control[0], tree[1], mark_);
    }
    ::close(control[0]);
    ::close(tree[1]);
    control_ = control[1];
    tree_ = tree[0];
  }

  void tell(char command) { ASSERT_EQ(::write(control_, &command, 1), 1); }

  // Has the owner start one more tree (`how`: s or t) and waits until all
  // of its members run.
  void start_tree(char how = 's') {
    const std::size_t before = count_marked(mark_);
    tell(how);
    ASSERT_EQ(read_line(), "ready");
    ASSERT_TRUE(within_tree_bound([&] { return count_marked(mark_) >= before + kTreeSize; }));
  }

  std::string read_line() {
    std::string line;
    char c = 0;
    pollfd entry{tree_, POLLIN, 0};
    const int timeout = static_cast<int>(std::chrono::milliseconds(kTreeBound).count());
    while (::poll(&entry, 1, timeout) == 1 && ::read(tree_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  void end_owner(bool killed) {
    if (killed) {
      ::kill(owner_, SIGKILL);
    } else {
      ::close(control_);
      control_ = -1;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(owner_, &status, 0), owner_);
    owner_ = 0;
    if (!killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }

  bool trees_gone() { return within_tree_bound([&] { return count_marked(mark_) == 0; }); }

  void kill_marked() {
    const std::string entry = std::string(kMarkName) + "=" + mark_;
    DIR* proc = ::opendir("/proc");
    while (const dirent* item = ::readdir(proc)) {
      const pid_t pid = std::atoi(item->d_name);
      if (pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + item->d_name + "/environ");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(entry + '\0') != std::string::npos) ::kill(pid, SIGKILL);
    }
    ::closedir(proc);
  }

  pid_t owner_ = 0;
  int control_ = -1;
  int tree_ = -1;
  std::string mark_;
  int round_ = 0;
};

// How an owner lets go of its trees.
struct EndCase {
  std::string name;
  char start;                   // how each tree is started
  std::optional<char> command;  // told to the live owner
  std::optional<bool> killed;   // then the owner is killed (true) or exits (false)
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class SupervisorEnd : public SupervisorTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SupervisorEnd, EndsEveryDescendantWithItsOwnersEnd) {
  const EndCase& c = GetParam();
  for (int tree = 0; tree < 2; ++tree) {
    start_tree(c.start);
    if (c.start == 't') tell('e');  // that thread ends, and the tree's leader with it
  }
  if (c.command) tell(*c.command);
  if (c.killed) end_owner(*c.killed);
  EXPECT_TRUE(trees_gone()) << count_marked(mark_) << " descendants outlived their owner's end";
}

INSTANTIATE_TEST_SUITE_P(
    Supervisor, SupervisorEnd,
    ::testing::Values(EndCase{"owner_killed", 's', std::nullopt, true},
                      EndCase{"owner_exits", 's', std::nullopt, false},
                      EndCase{"child_destroyed", 's', 'd', std::nullopt},
                      EndCase{"tree_killed", 's', 'k', std::nullopt},
                      EndCase{"destroyed_after_the_spawning_thread_ended", 't', 'd', std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A member the supervisor may not signal (EPERM) is given up: destroying
// the Child ends everything else and returns within the supervisor's
// bound instead of waiting for that member for ever, and the member is
// left to the next subreaper above.
TEST_F(SupervisorTest, AMemberThatCannotBeSignalledDoesNotHoldTheEnd) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  tell('c');
  const std::string dropped = read_line();
  if (dropped != "dropped") GTEST_SKIP() << "CAP_KILL cannot be given up here";
  tell('f');
  ASSERT_EQ(read_line(), "ready");
  ASSERT_TRUE(within_tree_bound([&] { return count_marked(mark_) >= kForeignTreeSize; }));

  const auto before = std::chrono::steady_clock::now();
  tell('D');
  ASSERT_EQ(read_line(), "destroyed") << "the Child's end waited for a process it cannot end";
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // Only the other user's member is left.
  EXPECT_TRUE(within_tree_bound([&] { return count_marked(mark_) == 1; })) << count_marked(mark_);
}

// An owner starting trees as fast as it can is killed at a random moment,
// ten times: a tree whose start was under way is ended as well.
TEST_F(SupervisorTest, ATreeStartedAsItsOwnerIsKilledIsEndedToo) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (int round = 0; round < 10; ++round) {
    if (round > 0) start_owner();
    tell('l');
    const int trees = static_cast<int>(random() % 4) + 1;
    for (int i = 0; i < trees; ++i) ASSERT_EQ(read_line(), "ready");
    end_owner(true);
    ::close(control_);
    control_ = -1;
    ::close(tree_);
    tree_ = -1;
    EXPECT_TRUE(trees_gone()) << count_marked(mark_) << " descendants outlived their owner in round " << round;
    kill_marked();
  }
}

}  // namespace
}  // namespace brackmoor::common::os
