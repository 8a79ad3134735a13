/*
 * Sets up the store and its counterparts for the tests. HistoryRepo opens one store folder and
 * works on it from two sides: commits go through create_commit, while git and run start the git
 * program on the same folder. OutsideFlock starts a child joined by two pipes: a line from the
 * child says the lock is held, and a newline to it lets go. Set-up problems are recorded as test
 * failures without throwing, so a test checks held() or the returned id before it goes on.
 */
#include "local-git/repository/tests/support/history_fixture.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "local-git/repository/history_store.h"

extern char** environ;

namespace brackmoor::local_git::testing {

using files::testing::run_program;

CommitInfo test_commit_info(const std::string& message, std::int64_t time) {
  CommitInfo info;
  info.author_name = "Wrenhollow";
  info.author_email = "history@wrenhollow.invalid";
  info.message = message;
  info.time = time;
  return info;
}

SnapshotInput complete_snapshot(TreeFiles files) {
  return SnapshotInput{SnapshotInput::Complete{std::move(files), false}};
}

// path_ is built from scratch_, so scratch_ must stay declared before it. When opening fails,
// repository_ stays empty and main() must not be called.
HistoryRepo::HistoryRepo() : path_(scratch_ / "history" / "repo") {
  auto opened = open_history_store(path_.string());
  if (!opened) {
    ADD_FAILURE() << opened.error().display();
    return;
  }
  repository_.emplace(std::move(*opened));
}

std::string HistoryRepo::git(const std::vector<std::string>& args, const std::optional<std::string>& input) const {
  std::vector<std::string> full = {"--git-dir=" + path_.string()};
  full.insert(full.end(), args.begin(), args.end());
  return git_output(full, input);
}

ProgramRun HistoryRepo::run(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"--git-dir=" + path_.string()};
  full.insert(full.end(), args.begin(), args.end());
  return run_git(full);
}

std::string HistoryRepo::commit(const LocalRepository& repository, TreeFiles files, const std::string& message) const {
  auto made = create_commit(repository, complete_snapshot(std::move(files)), test_commit_info(message));
  if (!made) {
    ADD_FAILURE() << made.error().display();
    return "";
  }
  return made->commit ? object_id_hex(made->commit->id) : "";
}

OutsideFlock::OutsideFlock(const std::filesystem::path& file) {
  int to_child[2];
  int from_child[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see EOF
  // there. The copies made by dup2 on 0 and 1 do not carry the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // flock holds the lock while its command runs: it says so, then waits for a line.
  std::vector<std::string> args = {"flock", "-x", file.string(), "sh", "-c", "echo held; read line"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int started = ::posix_spawnp(&pid_, "flock", &actions, nullptr, argv.data(), environ);
  // The parent also closes the ends the child uses: if it kept from_child[1], the read below could
  // not reach EOF.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  to_child_ = to_child[1];
  if (started != 0) {
    // Makes release() skip waitpid, as there is no child to wait for.
    pid_ = -1;
    ::close(from_child[0]);
    ADD_FAILURE() << "flock could not start";
    return;
  }
  // Blocks until flock holds the lock, or ends with EOF when flock failed.
  std::string said;
  char c = 0;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') said.push_back(c);
  ::close(from_child[0]);
  held_ = said == "held";
  if (!held_) ADD_FAILURE() << "flock did not take the lock";
}

// The newline must go out before the wait: it ends `read line`, then sh, then flock, which drops
// the lock. Both members are reset, so a second call, such as the destructor's, does nothing.
void OutsideFlock::release() {
  if (to_child_ >= 0) {
    (void)!::write(to_child_, "\n", 1);
    ::close(to_child_);
    to_child_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  held_ = false;
}

OutsideFlock::~OutsideFlock() { release(); }

// With -n flock fails at once when the lock is taken. Otherwise `true` gives exit code 0 and the
// lock goes as it ends.
bool flock_free(const std::filesystem::path& file) {
  return run_program({"flock", "-n", file.string(), "true"}).exit_code == 0;
}

}  // namespace brackmoor::local_git::testing
