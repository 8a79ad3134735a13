#include "git/hosting/connections.h"

#include "common/async/tests/support/async_test_support.h"
#include "git/process/tests/support/git_test_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace brackmoor::git {
namespace {

namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;
using testing::ScratchFolder;

/// A remote that takes every connection on 443 of a loopback address of its
/// own (so that runs beside each other and the 127.0.0.1 remote do not
/// collide) and never answers. It prints the address, then one line per
/// connection it holds.
class SilentRemote {
 public:
  SilentRemote() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test process that dies before its destructor takes the remote along.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl("/usr/bin/python3", "python3", "-c", kScript, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    lines_ = ::fdopen(out[0], "r");
    address_ = next_line();
  }
  ~SilentRemote() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (lines_ != nullptr) std::fclose(lines_);
  }
  SilentRemote(const SilentRemote&) = delete;
  SilentRemote& operator=(const SilentRemote&) = delete;

  /// The address it listens on (port 443), empty when it did not start.
  const std::string& address() const { return address_; }
  /// The next line it printed; blocks until there is one.
  std::string next_line() {
    char line[128];
    if (lines_ == nullptr || std::fgets(line, sizeof line, lines_) == nullptr) return {};
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  static constexpr const char* kScript = R"(
import random, socket, sys
for _ in range(500):
    host = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
    listener = socket.socket()
    try:
        listener.bind((host, 443))
    except OSError:
        listener.close()
        continue
    break
else:
    sys.exit(1)
listener.listen(16)
print(host, flush=True)
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)
    print("accepted", flush=True)
)";

  pid_t pid_ = -1;
  std::FILE* lines_ = nullptr;
  std::string address_;
};

/// The real runner, with the bound every run asks for recorded and replaced
/// by a short one.
class ShortBoundRunner final : public GitProcessRunner {
 public:
  ShortBoundRunner(std::shared_ptr<GitProcessRunner> runner, std::chrono::milliseconds bound)
      : runner_(std::move(runner)), bound_(bound) {}
  Task<GitResult<GitProcessOutput>> run(GitProcessRequest request, CancellationToken cancel) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.time_limit);
    }
    request.time_limit = bound_;
    co_return co_await runner_->run(std::move(request), std::move(cancel));
  }
  std::vector<std::chrono::milliseconds> asked() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto limit : asked_) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return out;
  }

 private:
  std::shared_ptr<GitProcessRunner> runner_;
  std::chrono::milliseconds bound_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::duration> asked_;
};

class StalledClone : public common::async::testing::AsyncTest {};

TEST_F(StalledClone, EndsAtTheRunnersBoundAddsNoProjectAndLeavesTheFolder) {
  SilentRemote remote;
  ASSERT_FALSE(remote.address().empty()) << "the silent remote did not start";
  const ScratchFolder data("brackmoor-stalled-clone-");
  const fs::path parent = data.path() / "parent";
  fs::create_directories(parent);
  auto hosts = parse_git_hosting(R"({"github":{"web":")" + remote.address() + R"("}})");
  ASSERT_TRUE(hosts);
  testing::TestService test(runtime.blocking_pool(), data.path(), "/usr/bin/git", *hosts);
  ProviderConnection connection;
  connection.id = "c";
  connection.name = "GitHub";
  connection.verified_at = "2026-01-01T00:00:00.000Z";
  GitSettings settings;
  settings.enabled = true;
  settings.providers.push_back(connection);
  test.settings->settings = settings;
  test.tokens->tokens["c"] = "tok";
  auto runner = std::make_shared<ShortBoundRunner>(test.runner, std::chrono::milliseconds(1500));
  test.service->parts.process_runner = runner;

  const CloneRequest request{.provider_id = "c",
                             .url = "https://" + remote.address() + "/ada/demo.git",
                             .name = "demo",
                             .parent = parent};
  auto cloned = run(clone_into_new_folder(*test.service, request, CancellationToken()));
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error(), GitError::timed_out());
  EXPECT_EQ(cloned.error().display(), "Git provider request timed out.");
  EXPECT_EQ(remote.next_line(), "accepted") << "git reached the remote and was waiting on it";
  EXPECT_EQ(runner->asked(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(120'000)});
  // No project was added (the settings table refuses that outright), and
  // what git left stays: a retry into it is refused before git runs again.
  ASSERT_TRUE(fs::is_directory(parent / "demo"));
  auto again = run(clone_into_new_folder(*test.service, request, CancellationToken()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), kExistingFolderText);
  EXPECT_EQ(test.runner->runs(), 1);
}

}  // namespace
}  // namespace brackmoor::git
