// A trial start from end to end, with this test as the shell: a signed
// release staged and marked pending, the runtime selected, its agent (a
// python fake) started with a bootstrap line, and the trial confirmed by
// its "update-ready" request or, when it never comes, the engine stopped
// and the trial rolled back.
#include "updates/trial_reports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json/json.h"
#include "saved_work.h"
#include "storage_fixture.h"
#include "updates/stored_update_state.h"
#include "updates/update_storage.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

// Reads one bootstrap line, then acts by FAKE_AGENT. "ready" and "wrong" send one request, echo
// the reply line and exit with 0; a mode not named in the script falls through to the endless
// rewriting of the profile. Each print is flushed because Python buffers output to a pipe, and the
// test would otherwise wait for a line still held in the agent. The note goes out only after both
// files were written for n = 0.
constexpr std::string_view kFakeAgent = R"(#!/usr/bin/env python3
import json, os, sys
boot = json.loads(sys.stdin.readline())
mode = os.environ.get("FAKE_AGENT", "ready")
if mode in ("ready", "wrong"):
    version = boot["version"] if mode == "ready" else "9.9.9"
    request = {"type": "host", "id": 1, "method": "update-ready", "args": {"version": version}}
    print(json.dumps(request), flush=True)
    print(sys.stdin.readline(), end="", flush=True)
    sys.exit(0)
if mode == "idle":
    sys.stdin.read()
    sys.exit(0)
profile = boot["profile"]
os.makedirs(os.path.join(profile, "images"), exist_ok=True)
n = 0
while True:
    with open(os.path.join(profile, "workspace.json"), "w") as f:
        f.write(str(n))
    with open(os.path.join(profile, "images", "%d.png" % (n % 5)), "w") as f:
        f.write("png")
    if n == 0:
        print(json.dumps({"type": "note", "text": "rewriting"}), flush=True)
    n += 1
)";

// The started engine: its own process group, its two pipes; killed and
// reaped at the latest when the object goes.
class Engine {
 public:
  Engine(const SelectedRuntime& selected, const std::string& mode) {
    int to_child[2];
    int from_child[2];
    // dup2 clears the close-on-exec flag on descriptors 0 and 1, so those survive the exec while
    // the original pipe ends close. Without the flag the engine would hold a write end of its own
    // input and never see it end.
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    pid_ = ::fork();
    // The child leads a new process group, which is what lets stop() reach it and whatever it
    // starts through the negative pid. It leaves by _exit so that the forked copy of the test
    // program runs no exit handlers; 126 means the folder could not be entered, 127 that the agent
    // could not be run.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::setenv("FAKE_AGENT", mode.c_str(), 1);
      if (::chdir(selected.runtime_folder.c_str()) != 0) ::_exit(126);
      ::execl(selected.agent_path->c_str(), selected.agent_path->c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Only the parent's own ends are kept. With its copy of the write end closed, read_line can
    // see the end of output once the engine is gone.
    input_ = to_child[1];
    output_ = from_child[0];
  }
  ~Engine() {
    stop();
    ::close(input_);
    ::close(output_);
  }

  void write_line(const std::string& line) {
    // The newline is needed: the agent blocks in readline until it comes.
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next line, waiting at most 30 seconds for it.
  std::string read_line() {
    // A read may bring part of a line or several lines. What follows the first newline stays in
    // buffer_ for the next call: after "a\nb" the call returns "a" and keeps "b".
    while (buffer_.find('\n') == std::string::npos) {
      pollfd ready{output_, POLLIN, 0};
      // The bracketed texts stand in for a line, so a timeout or an ended engine shows up as a
      // failed comparison or a failed parse in answer() and not as a hang.
      if (::poll(&ready, 1, 30'000) != 1) return "(no line)";
      char piece[4096];
      const ssize_t n = ::read(output_, piece, sizeof piece);
      if (n <= 0) return "(end)";
      buffer_.append(piece, static_cast<std::size_t>(n));
    }
    const std::size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  // Kills the group and waits for the engine to end; its exit status.
  int stop() {
    // Makes a second stop() harmless, as when the destructor runs after a test has already stopped
    // or waited for the engine. It also keeps a pid_ of -1 away from kill, where the negation
    // would address process 1.
    if (pid_ <= 0) return status_;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

  // Waits for the engine to end by itself.
  int wait() {
    // Has no time limit, so the engine must already have what it needs to finish; in "ready" mode
    // that is the reply line. pid_ is cleared only if the engine was reaped, otherwise the
    // destructor still kills it.
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  // The raw waitpid status, to be read with WIFSIGNALED and the like; 0 means a normal exit with
  // code 0.
  int status_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

class TrialStartTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    testing::fill_saved_work(data());
    // Taken before the runtime is selected and before an engine runs, as the reference for the
    // restored saved work.
    testing::copy_tree(data(), dir_ / "before");
    staged_ = stage_with_agent("1.2.0", std::string(kFakeAgent));
    ASSERT_TRUE(mark_release_pending(runtime_, "1.2.0"));
    // Selecting is the step that turns the pending release into a trial. kBoot is stored in
    // trial.json as its boot id, and later confirmations and failure reports have to bring the
    // same value.
    auto selected = select_boot_runtime(runtime_, kBoot);
    ASSERT_TRUE(selected) << update_error_message(selected.error());
    ASSERT_TRUE(selected->trial);
    selected_ = *selected;
  }

  // The fake reads "version" and "profile" from this line, so in "ready" mode it reports exactly
  // the selected version.
  std::string bootstrap() const {
    boost::json::object line;
    line.emplace("type", "bootstrap");
    line.emplace("version", selected_.version);
    line.emplace("profile", data().string());
    return common::json::to_string(line);
  }

  // The shell's answer to one host request line.
  std::string answer(TrialReadiness& readiness, const std::string& request_line) {
    auto request = common::json::parse(request_line);
    EXPECT_TRUE(request) << request_line;
    if (!request) return "";
    EXPECT_EQ(request->as_object().at("method"), "update-ready");
    auto result = readiness.update_ready(request->as_object().at("args"));
    // The tests compare replies as text, so the order in which members are added here counts. The
    // id is copied from the request, and either "value" or "error" follows, not both.
    boost::json::object reply;
    reply.emplace("type", "host-result");
    reply.emplace("id", request->as_object().at("id"));
    if (result) {
      reply.emplace("value", *result);
    } else {
      reply.emplace("error", result.error());
    }
    return common::json::to_string(reply);
  }

  static constexpr std::string_view kBoot = "5d41402a-bc4b-4a76-b971-9d911017c592";
  Pointer staged_;
  SelectedRuntime selected_;
};

TEST_F(TrialStartTest, TheEngineReportsReadyAndTheReleaseBecomesActive) {
  TrialReadiness readiness(runtime_, selected_);
  Engine engine(selected_, "ready");
  engine.write_line(bootstrap());
  const std::string reply = answer(readiness, engine.read_line());
  EXPECT_EQ(reply, "{\"type\":\"host-result\",\"id\":1,\"value\":{\"ready\":true,\"version\":\"1.2.0\"}}");
  EXPECT_TRUE(readiness.confirmed());
  engine.write_line(reply);
  // The agent echoes what it read, so this shows that the reply reached the engine through its
  // input.
  EXPECT_EQ(engine.read_line(), reply);
  EXPECT_EQ(engine.wait(), 0);

  EXPECT_EQ(read_pointer(storage() / "active.json"), staged_);
  EXPECT_FALSE(fs::exists(storage() / "trial.json"));
  EXPECT_FALSE(fs::exists(storage() / "pending.json"));
  EXPECT_TRUE(fs::is_empty(storage() / "backups"));
  // A later request gets the same answer; the watcher has nothing to report.
  EXPECT_TRUE(readiness.update_ready_version("1.2.0"));
  // Once confirmed, the same object has no unconfirmed start to report and rolls nothing back.
  EXPECT_EQ(readiness.report_unconfirmed_start(), std::nullopt);
  // The next start runs the confirmed release.
  EXPECT_EQ(select_boot_runtime(runtime_, "next")->version, "1.2.0");
}

TEST_F(TrialStartTest, AnotherVersionOrAnOldTokenConfirmsNothing) {
  TrialReadiness readiness(runtime_, selected_);
  Engine engine(selected_, "wrong");
  engine.write_line(bootstrap());
  EXPECT_EQ(answer(readiness, engine.read_line()),
            "{\"type\":\"host-result\",\"id\":1,\"error\":\"Native startup version does not match "
            "the verified release.\"}");
  EXPECT_FALSE(readiness.confirmed());
  // Arguments without a version get the same refusal as the wrong version 9.9.9 did.
  EXPECT_EQ(readiness.update_ready(boost::json::object{}).error(),
            "Native startup version does not match the verified release.");

  // A token from another boot can neither confirm nor fail the current trial; the checks below
  // show that trial.json still stands with kBoot and no release became active.
  const std::string im = "invalid update metadata: ";
  EXPECT_EQ(update_error_message(confirm_trial_ready(runtime_, "earlier-boot").error()),
            im + "readiness token does not match current trial");
  EXPECT_EQ(update_error_message(report_trial_failure(runtime_, "earlier-boot").error()),
            im + "failure token does not match current trial");
  EXPECT_TRUE(fs::exists(storage() / "trial.json"));
  EXPECT_FALSE(fs::exists(storage() / "active.json"));
  EXPECT_EQ(read_trial_pointer(storage() / "trial.json")->boot_id, kBoot);
}

TEST_F(TrialStartTest, AnEngineThatNeverConfirmsIsStoppedAndTheSavedWorkRestored) {
  TrialReadiness readiness(runtime_, selected_);
  {
    Engine engine(selected_, "rewrite");
    engine.write_line(bootstrap());
    // Waiting for the note guarantees that workspace.json and an image were written, so the next
    // comparison cannot run too early. The spaces after the colons and the comma come from
    // Python's json.dumps, unlike the shell's own replies.
    ASSERT_EQ(engine.read_line(), "{\"type\": \"note\", \"text\": \"rewriting\"}");
    EXPECT_FALSE(testing::same_tree(dir_ / "before", data()));
    // The watcher stops the engine and waits for it to end before reporting.
    const int status = engine.stop();
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  // Has to follow the stop: an engine still looping would write over the files while they are
  // being restored.
  EXPECT_EQ(readiness.report_unconfirmed_start(), std::string(kUnconfirmedStartText));
  EXPECT_TRUE(testing::same_tree(dir_ / "before", data()));
  EXPECT_FALSE(fs::exists(data() / "images"));
  EXPECT_FALSE(fs::exists(storage() / "trial.json"));
  EXPECT_FALSE(fs::exists(storage() / "active.json"));
  EXPECT_TRUE(fs::is_empty(storage() / "backups"));
  // A confirmation that comes too late finds no trial.
  EXPECT_EQ(confirm_trial_ready(runtime_, kBoot).error(), UpdateError::io_errno(ENOENT));
  // A report that cannot roll back says so.
  ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.2.0"}));
  auto again = select_boot_runtime(runtime_, kBoot);
  ASSERT_TRUE(again && again->trial);
  TrialReadiness second(runtime_, *again);
  // The backup's name is chosen during selection, so the test has to read it from trial.json.
  const TrialPointer trial = *read_trial_pointer(storage() / "trial.json");
  fs::remove_all(storage() / "backups" / trial.backup);
  // With the backup gone the rollback fails with ENOENT, and the message joins the attention text
  // and that error. trial.json stays, so the trial is still on record.
  EXPECT_EQ(second.report_unconfirmed_start(),
            std::string(kRecoveryNeedsAttentionText) + "I/O error: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(storage() / "trial.json"));
}

TEST_F(TrialStartTest, AStartThatIsNoTrialConfirmsWithoutTouchingTheStorage) {
  // Ends the trial that SetUp began. Nothing is pending afterwards, so the next selection gives no
  // trial, even with the same boot id.
  ASSERT_TRUE(report_trial_failure(runtime_, kBoot));
  auto selected = select_boot_runtime(runtime_, kBoot);
  ASSERT_TRUE(selected);
  ASSERT_FALSE(selected->trial);
  TrialReadiness readiness(runtime_, *selected);
  auto reply = readiness.update_ready_version("1.0.0");
  ASSERT_TRUE(reply);
  EXPECT_EQ(common::json::to_string(*reply), "{\"ready\":true,\"version\":\"1.0.0\"}");
  EXPECT_TRUE(readiness.confirmed());
  EXPECT_FALSE(fs::exists(storage() / "active.json"));
  // A fresh object is needed because the first one is already confirmed. With no trial to roll
  // back, the report still gives the plain unconfirmed text.
  TrialReadiness unconfirmed(runtime_, *selected);
  EXPECT_EQ(unconfirmed.report_unconfirmed_start(), std::string(kUnconfirmedStartText));
}

}  // namespace
}  // namespace brackmoor::updates
