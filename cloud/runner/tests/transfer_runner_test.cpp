/*
 * Checks the runner's promises about ports, addresses, permits, cancellation and errors, first
 * with operations the test supplies and then against real local FTP and SFTP servers. The fixture
 * builds a TransferFlavour whose operation notes what it was given and then runs the test's body,
 * so a test can hold a job in place and look at the gate meanwhile. Operations run on the blocking
 * pool while the test thread reads the counters, which is why those are atomic. Tests that must
 * act during a transfer use start, which blocks another thread; the others use run.
 */
#include "cloud/runner/transfer_runner.h"

#include "cloud/ftp/tests/peers.h"
#include "cloud/rules/transfer_pools.h"
#include "cloud/sftp/tests/sshd_peer.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

namespace brackmoor::cloud::runner {
namespace {

using common::async::CancellationToken;
using common::async::Semaphore;
using common::async::Task;
using transfer::TransferOutput;
using transfer::TransferRequest;
using namespace std::chrono_literals;

// Reduces a result to one string, so that a failed comparison prints the error's text and not just
// that there was one.
std::string runner_outcome(const std::expected<TransferOutput, CloudError>& result) {
  return result ? "ok" : fmt_cloud_error(result.error());
}

// The IP literal resolves to exactly one address without a lookup. Nothing has to listen on 2121,
// because the tests that keep this default replace the operation; port 0 asks for the flavour's
// own port.
TransferRequest to_loopback(std::uint16_t port = 2121) {
  TransferRequest request;
  request.connection.type = CloudKind::Ftp;
  request.connection.host = "127.0.0.1";
  request.connection.port = port;
  request.operation = transfer::TransferOperation::List;
  request.path = "/";
  return request;
}

// A gate of its own and an operation the test holds and releases.
class TransferRunnerTest : public common::async::testing::AsyncTest {
 protected:
  // A complete flavour for tests that need no real protocol. Its gate is a copy of the fixture's,
  // and both count the same permits, so gate.available() shows what the runner holds.
  TransferFlavour flavour(std::function<std::expected<TransferOutput, CloudError>()> body) {
    return recorded(
        TransferFlavour{
            .default_port = 21, .gate = gate, .unresolved = CloudErrorKind::ProtocolFailed, .operation = {}},
        std::move(body));
  }
  // `made` with its operation replaced by `body`, which records what it was given.
  TransferFlavour recorded(TransferFlavour made, std::function<std::expected<TransferOutput, CloudError>()> body) {
    // The counter rises after both values are stored and before the body runs. A test that has
    // seen started go up can therefore read the port and address count, even while the body still
    // blocks.
    made.operation = [this, body = std::move(body)](const TransferRequest& request) {
      seen_port = request.connection.port;
      seen_addresses = request.addresses.size();
      ++started;
      return body();
    };
    return made;
  }
  // Drives the transfer on a separate thread, so the test can cancel or release permits while it
  // is pending. The lambda is mutable because the request and the flavour are moved out of it.
  std::future<std::expected<TransferOutput, CloudError>> start(TransferRequest request, TransferFlavour made,
                                                               CancellationToken caller) {
    return std::async(
        std::launch::async, [this, request = std::move(request), made = std::move(made), caller]() mutable {
          return runtime.block_on(run_transfer(std::move(request), std::move(made), caller, runtime.blocking_pool()));
        });
  }
  bool until(const std::function<bool()>& condition) { return run(common::async::testing::eventually(condition)); }

  // Four permits, all free at the start of each test. A reading of 3 means one job holds a permit,
  // and 4 means that none does.
  Semaphore gate{4};
  std::atomic<int> started{0};
  std::atomic<std::uint16_t> seen_port{0};
  std::atomic<std::size_t> seen_addresses{0};
};

TEST_F(TransferRunnerTest, ThePortDefaultsAndTheAddressesReachTheOperation) {
  // Port 0 in the request must arrive as the flavour's 21, and the single literal address must
  // already be filled in when the operation is called.
  auto ran = run(run_transfer(to_loopback(0), flavour([] { return TransferOutput{}; }), CancellationToken(),
                              runtime.blocking_pool()));
  EXPECT_EQ(runner_outcome(ran), "ok");
  EXPECT_EQ(seen_port.load(), 21);
  EXPECT_EQ(seen_addresses.load(), 1u);
  // A port set in the request wins over the flavour's default.
  run(run_transfer(to_loopback(2121), flavour([] { return TransferOutput{}; }), CancellationToken(),
                   runtime.blocking_pool()));
  EXPECT_EQ(seen_port.load(), 2121);
}

TEST_F(TransferRunnerTest, ACancelWhileWaitingForAPermitStartsNothing) {
  std::vector<common::async::Permit> taken;
  // With all four permits held here, even the resolution step cannot start, so the transfer stops
  // at its first wait.
  for (int n = 0; n < 4; ++n) taken.push_back(*gate.try_acquire());
  const CancellationToken caller;
  auto waiting = start(to_loopback(), flavour([] { return TransferOutput{}; }), caller);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "it waits for a permit";
  caller.cancel();
  // The permits are still held at this point, so the answer comes from the cancel alone and not
  // from a permit becoming free.
  EXPECT_EQ(runner_outcome(waiting.get()), "Operation cancelled.");
  EXPECT_EQ(started.load(), 0);
}

TEST_F(TransferRunnerTest, ACancelledTransferAnswersAtOnceAndItsJobKeepsThePermitUntilItEnds) {
  std::promise<void> release;
  // A shared future can be copied, which the lambda needs because std::function takes only
  // copyable callables.
  auto released = release.get_future().share();
  const CancellationToken caller;
  auto running = start(to_loopback(), flavour([released] {
                         released.wait();
                         return TransferOutput{};
                       }),
                       caller);
  ASSERT_TRUE(until([&] { return started.load() == 1; }));
  // The resolution's permit is already back, so 4 less the operation's one leaves 3.
  EXPECT_EQ(gate.available(), 3u);
  caller.cancel();
  // get() returns while the body still waits on released, which shows that the answer does not
  // depend on the job's end.
  EXPECT_EQ(runner_outcome(running.get()), "Operation cancelled.");
  EXPECT_EQ(gate.available(), 3u) << "the job still runs and holds its permit";
  release.set_value();
  // Polled, because the job ends on a pool thread some time after the promise is set.
  EXPECT_TRUE(until([&] { return gate.available() == 4u; }));
}

TEST_F(TransferRunnerTest, AJobThatFailsAbnormallyIsAProtocolFailureAndGivesItsPermitBack) {
  // The exception is thrown on a pool thread and has to come back as an error value; it must
  // neither escape through run nor cost the gate a permit.
  auto failed = run(run_transfer(
      to_loopback(), flavour([]() -> std::expected<TransferOutput, CloudError> { throw std::runtime_error("lost"); }),
      CancellationToken(), runtime.blocking_pool()));
  EXPECT_EQ(runner_outcome(failed), "Cloud connection or protocol operation failed.");
  EXPECT_TRUE(until([&] { return gate.available() == 4u; }));
}

TEST_F(TransferRunnerTest, AClosedGateIsAProtocolFailureAndStartsNothing) {
  // Closed before the run, so the resolution's request for a permit is the one refused and the
  // operation is never reached.
  gate.close();
  auto refused = run(run_transfer(to_loopback(), flavour([] { return TransferOutput{}; }), CancellationToken(),
                                  runtime.blocking_pool()));
  EXPECT_EQ(runner_outcome(refused), "Cloud connection or protocol operation failed.");
  EXPECT_EQ(started.load(), 0);
}

// A plain test without the fixture: resolve_transfer_host is an ordinary blocking call and needs
// no runtime.
TEST(TransferHosts, ResolveToAtMostEightAddressesOrTheFlavoursError) {
  auto literal = resolve_transfer_host("127.0.0.1", 21, CloudErrorKind::ProtocolFailed);
  ASSERT_TRUE(literal);
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ((*literal)[0].port(), 21);
  // The brackets are stripped before parsing, so "[::1]" comes back as "::1".
  auto bracketed = resolve_transfer_host("[::1]", 22, CloudErrorKind::SftpConnectFailed);
  ASSERT_TRUE(bracketed);
  EXPECT_EQ((*bracketed)[0].ip_text(), "::1");
  auto named = resolve_transfer_host("localhost", 21, CloudErrorKind::ProtocolFailed);
  ASSERT_TRUE(named);
  // How many addresses localhost has depends on the machine, so only the upper bound is checked.
  EXPECT_LE(named->size(), 8u);
  // Two kinds are tried to show that the error is the one passed in and not a constant. The
  // .invalid top-level domain is reserved and has no hosts.
  for (const CloudErrorKind kind : {CloudErrorKind::ProtocolFailed, CloudErrorKind::SftpConnectFailed}) {
    auto nowhere = resolve_transfer_host("no-such-host.invalid", 21, kind);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), kind);
  }
}

TEST_F(TransferRunnerTest, AnFtpListingRunsThroughTheRunnerUnderTheFtpGate) {
  common::os::testing::TempDir folder;
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // server starts.
  std::ofstream(folder.path() / "a.txt") << "hello";
  ftp::testing::PythonPeer server("pyftpd_peer.py", {folder.path().string(), "tester", "pw"});
  ASSERT_PEER_STARTED(server);
  auto request = to_loopback(server.port());
  // A name in place of the literal, so that this transfer also goes through the system resolver.
  request.connection.host = "localhost";
  request.connection.username = "tester";
  request.connection.password = "pw";
  request.connection.secure = false;
  auto listed = run(run_ftp_transfer(request, CancellationToken(), runtime.blocking_pool()));
  ASSERT_TRUE(listed) << runner_outcome(listed);
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].id, "/a.txt");
  EXPECT_EQ(ftp_transfer_pool().available(), 4u);
}

TEST_F(TransferRunnerTest, TheSftpFlavourUsesPort22AndItsOwnError) {
  // recorded swaps only the operation and keeps the flavour's port, gate and error, so the SFTP
  // defaults are tested without a server.
  auto ran = run(run_transfer(to_loopback(0), recorded(sftp_transfer_flavour(), [] { return TransferOutput{}; }),
                              CancellationToken(), runtime.blocking_pool()));
  EXPECT_EQ(runner_outcome(ran), "ok");
  EXPECT_EQ(seen_port.load(), 22);
  run(run_transfer(to_loopback(2222), recorded(sftp_transfer_flavour(), [] { return TransferOutput{}; }),
                   CancellationToken(), runtime.blocking_pool()));
  EXPECT_EQ(seen_port.load(), 2222);

  // The real operations never run for this host, because the resolution fails first. The two texts
  // differ only through each flavour's unresolved error.
  auto nowhere = to_loopback(0);
  nowhere.connection.host = "no-such-host.invalid";
  EXPECT_EQ(runner_outcome(run(run_sftp_transfer(nowhere, CancellationToken(), runtime.blocking_pool()))),
            "SFTP connection failed. Check credentials and host key.");
  EXPECT_EQ(runner_outcome(run(run_ftp_transfer(nowhere, CancellationToken(), runtime.blocking_pool()))),
            "Cloud connection or protocol operation failed.");
}

TEST_F(TransferRunnerTest, TheFtpAndSftpGatesAreIndependent) {
  // Every FTP permit taken: an SFTP transfer still runs.
  Semaphore ftp_gate = ftp_transfer_pool();
  // Taken through a copy of the process-wide gate, which shares its permits with the copies the
  // flavours carry.
  std::vector<common::async::Permit> ftp_taken;
  for (int n = 0; n < 4; ++n) ftp_taken.push_back(*ftp_gate.try_acquire());
  auto sftp_ran = run(run_transfer(to_loopback(), recorded(sftp_transfer_flavour(), [] { return TransferOutput{}; }),
                                   CancellationToken(), runtime.blocking_pool()));
  EXPECT_EQ(runner_outcome(sftp_ran), "ok");
  // Given back before the second half, whose FTP transfer needs a permit for each of its two
  // steps.
  ftp_taken.clear();

  // Every SFTP permit taken: an SFTP transfer waits, an FTP one runs.
  Semaphore sftp_gate = sftp_transfer_pool();
  std::vector<common::async::Permit> sftp_taken;
  for (int n = 0; n < 4; ++n) sftp_taken.push_back(*sftp_gate.try_acquire());
  const CancellationToken caller;
  // The first half already counted one operation; from 0, the later 1 and 2 refer to this half
  // alone.
  started = 0;
  auto waiting = start(to_loopback(), recorded(sftp_transfer_flavour(), [] { return TransferOutput{}; }), caller);
  auto ftp_ran = run(run_transfer(to_loopback(), recorded(ftp_transfer_flavour(), [] { return TransferOutput{}; }),
                                  CancellationToken(), runtime.blocking_pool()));
  EXPECT_EQ(runner_outcome(ftp_ran), "ok");
  EXPECT_EQ(started.load(), 1) << "only the FTP operation ran";
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "the SFTP transfer waits for a permit";
  // Frees the SFTP gate, so the waiting transfer resolves, runs its operation and brings the count
  // to 2.
  sftp_taken.clear();
  EXPECT_EQ(runner_outcome(waiting.get()), "ok");
  EXPECT_EQ(started.load(), 2);
}

TEST_F(TransferRunnerTest, AnSftpListingRunsThroughTheRunnerUnderTheSftpGate) {
  sftp::testing::SshdPeer server;
  ASSERT_SSHD_STARTED(server);
  sftp::testing::UserFolder area(server.uid(), server.gid());
  common::os::testing::write_plain(area / "a.txt", "hello");
  area.give();
  TransferRequest request;
  request.connection = server.connection(area.path().string());
  request.connection.host = "localhost";
  request.operation = transfer::TransferOperation::List;
  // The empty path lists the folder the connection was built with. The entry ids are full paths on
  // the server, here the same as the local ones, unlike the FTP listing's "/a.txt".
  request.path = "";
  auto listed = run(run_sftp_transfer(request, CancellationToken(), runtime.blocking_pool()));
  ASSERT_TRUE(listed) << runner_outcome(listed);
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].id, (area / "a.txt").string());
  EXPECT_TRUE(until([] { return sftp_transfer_pool().available() == 4u; }));
}

}  // namespace
}  // namespace brackmoor::cloud::runner
