// The supervisor is judged from outside its owner: a forked owner starts
// children through Child, and the test sees the owner's whole tree gone
// when the pipe every member holds as its standard output reaches its end.
#include "common/os/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "common/os/child.h"

namespace brackmoor::common::os {
namespace {

// Only a guard against a hang: without the supervisor the tree lives 300 s.
constexpr auto kTreeBound = std::chrono::seconds(30);

// A group whose members ignore SIGTERM: a background sleep and one left
// behind by a subshell that has already ended.
constexpr char kTreeScript[] = "trap '' TERM; (sleep 300 &); sleep 300 & echo ready; wait";

enum class OwnerEnd { Killed, Exits };

// The owner: one child per byte read from `control`; at the end of
// `control` it exits without ending its children. Never returns.
[[noreturn]] void run_owner(int control, int tree_out) {
  ::dup2(tree_out, STDOUT_FILENO);
  boost::asio::io_context io;
  std::vector<Child> children;
  char byte = 0;
  while (::read(control, &byte, 1) == 1) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", kTreeScript};
    options.stdout_mode = Stdio::Inherit;
    auto child = Child::spawn(io.get_executor(), options);
    if (!child) ::_exit(3);
    children.push_back(std::move(*child));
  }
  // Children still held: nothing but the supervisor ends them now.
  ::_exit(0);
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int control[2];
    int tree[2];
    ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(tree, O_CLOEXEC), 0);
    owner_ = ::fork();
    ASSERT_GE(owner_, 0);
    if (owner_ == 0) {
      ::close(control[1]);
      ::close(tree[0]);
      run_owner(control[0], tree[1]);
    }
    ::close(control[0]);
    ::close(tree[1]);
    control_ = control[1];
    tree_ = tree[0];
  }

  void TearDown() override {
    if (control_ >= 0) ::close(control_);
    if (owner_ > 0) {
      ::kill(owner_, SIGKILL);
      ::waitpid(owner_, nullptr, 0);
    }
    ::close(tree_);
  }

  // Has the owner start one more tree and waits until it runs.
  void start_tree() {
    ASSERT_EQ(::write(control_, "s", 1), 1);
    ASSERT_EQ(read_line(), "ready");
  }

  std::string read_line() {
    std::string line;
    char c = 0;
    while (wait_readable() && ::read(tree_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  bool wait_readable() {
    pollfd entry{tree_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kTreeBound).count())) == 1;
  }

  void end_owner(OwnerEnd end) {
    if (end == OwnerEnd::Killed) {
      ::kill(owner_, SIGKILL);
    } else {
      ::close(control_);
      control_ = -1;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(owner_, &status, 0), owner_);
    owner_ = 0;
    if (end == OwnerEnd::Exits) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }

  // True once every holder of the tree's pipe is gone.
  bool tree_gone() {
    char c = 0;
    return wait_readable() && ::read(tree_, &c, 1) == 0;
  }

  // The owner's supervisor: a child of the owner.
  pid_t find_supervisor() {
    DIR* proc = ::opendir("/proc");
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      if (text.rfind(')') == std::string::npos) continue;
      std::istringstream rest(text.substr(text.rfind(')') + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string name;
      std::getline(cmdline, name, '\0');
      if (parent == owner_ && name == "brackmoor-child-supervisor" && state != "Z") found = pid;
    }
    ::closedir(proc);
    return found;
  }

  pid_t owner_ = 0;
  int control_ = -1;
  int tree_ = -1;
};

class SupervisorEnd : public SupervisorTest, public ::testing::WithParamInterface<OwnerEnd> {};

TEST_P(SupervisorEnd, EndsEveryGroupWithItsOwner) {
  start_tree();
  start_tree();
  end_owner(GetParam());
  EXPECT_TRUE(tree_gone()) << "a member outlived its owner";
}

INSTANTIATE_TEST_SUITE_P(Supervisor, SupervisorEnd, ::testing::Values(OwnerEnd::Killed, OwnerEnd::Exits),
                         [](const auto& info) { return info.param == OwnerEnd::Killed ? "killed" : "exits"; });

TEST_F(SupervisorTest, OneEndedBySomeoneElseIsReplacedWithTheWholeList) {
  start_tree();
  const pid_t first = find_supervisor();
  ASSERT_GT(first, 0);
  const UniqueFd first_exit(static_cast<int>(::syscall(SYS_pidfd_open, first, 0)));
  ASSERT_TRUE(first_exit);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pollfd ended{first_exit.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kTreeBound).count())), 1);
  start_tree();  // sees the first gone and starts another
  const pid_t second = find_supervisor();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  end_owner(OwnerEnd::Killed);
  EXPECT_TRUE(tree_gone()) << "the first tree was not handed to the new supervisor";
}

}  // namespace
}  // namespace brackmoor::common::os
