/*
 * Checks that a result whose write has returned can still be read after its writer is killed with
 * SIGKILL. A forked child stores numbers and sends each id through a pipe; the parent collects
 * some ids, kills the child, then reads those results through a new store.
 */
#include "records/tool_evidence/tests/evidence_fixture.h"

#include <boost/json/value.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using testing::EvidenceTest;

// Writes results "0", "1", ... in a loop and reports each id on `out` only
// after its write returned. Never returns.
[[noreturn]] void write_forever(const std::filesystem::path& folder, int out) {
  ToolEvidenceStore store{folder};
  for (std::int64_t n = 0;; ++n) {
    auto summary = write_tool_evidence(store, "chat-1", "run_command", bj::value(n));
    // _exit ends the child without running the exit handlers it inherited from the test program.
    if (!summary) ::_exit(3);
    const std::string line = summary->id + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  }
}

// Reads acknowledged ids from `in` until `wanted` arrived or ten seconds
// passed without one.
std::vector<std::string> read_acknowledged(int in, std::size_t wanted) {
  std::vector<std::string> ids;
  std::string pending;
  while (ids.size() < wanted) {
    pollfd ready{in, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) break;
    char buffer[512];
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got <= 0) break;
    // A read can end inside an id; the rest waits here until its newline arrives.
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      ids.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  return ids;
}

TEST_F(EvidenceTest, EveryAcknowledgedResultSurvivesTheWriterBeingKilled) {
  for (const std::size_t wanted : {1u, 7u, 40u}) {
    SCOPED_TRACE(wanted);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      write_forever(folder(), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now, so a child that dies early shows as end of file
    // instead of a timeout.
    const std::vector<std::string> ids = read_acknowledged(pipe_fds[0], wanted);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    // Checked only after the child is reaped, so a failing assertion leaves no writer running.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    // One read can carry several ids, so there may be more than wanted; all are checked.
    ASSERT_GE(ids.size(), wanted);

    ToolEvidenceStore reopened{folder()};
    std::vector<std::string> texts;
    for (const auto& id : ids) {
      auto page = read_tool_evidence(reopened, id, "chat-1", std::nullopt, std::nullopt);
      ASSERT_TRUE(page) << id << ": " << page.error().text();
      texts.push_back(page->content);
    }
    // The acknowledged results are the loop's first ones, in order.
    for (std::size_t n = 0; n < texts.size(); ++n) EXPECT_EQ(texts[n], std::to_string(n));
    std::filesystem::remove_all(folder());
  }
}

}  // namespace
}  // namespace brackmoor::records
