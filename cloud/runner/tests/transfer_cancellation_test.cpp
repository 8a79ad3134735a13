/*
 * Cancels an FTP listing that a local test server holds open, and checks what the caller and the
 * process see afterwards. The listing blocks a thread of its own, which leaves the test thread
 * free to watch the server's transcript and to cancel. The caller's answer is checked first; the
 * return of the gate's permit and the end of the ftp-cancel thread are polled for after it.
 */
#include "cloud/ftp/tests/peers.h"
#include "cloud/rules/transfer_pools.h"
#include "cloud/runner/transfer_runner.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace brackmoor::cloud::runner {
namespace {

using common::async::CancellationToken;
using transfer::TransferOutput;
using transfer::TransferRequest;
using namespace std::chrono_literals;

class TransferCancellationTest : public common::async::testing::AsyncTest {
 protected:
  // The caller token is captured by copy, and a cancel on the test's own token still reaches the
  // transfer. The future of std::async waits in its destructor, so a test that leaves early still
  // waits for the listing to end.
  std::future<std::expected<TransferOutput, CloudError>> list_root(std::uint16_t port, CancellationToken caller) {
    TransferRequest request;
    request.connection.type = CloudKind::Ftp;
    request.connection.host = "127.0.0.1";
    request.connection.port = port;
    request.connection.username = "tester";
    request.connection.password = "pw";
    request.connection.secure = false;
    request.operation = transfer::TransferOperation::List;
    request.path = "/";
    return std::async(std::launch::async, [this, request = std::move(request), caller]() mutable {
      return runtime.block_on(run_ftp_transfer(std::move(request), caller, runtime.blocking_pool()));
    });
  }
};

TEST_F(TransferCancellationTest, AStopDuringAStalledListingAnswersAtOnceAndTheJobEndsSoonAfter) {
  const common::os::testing::TempDir folder;
  const auto transcript = folder.path() / "transcript";
  ftp::testing::PythonPeer server("tests/fakes/ftp_odd_server.py", {"stalled-listing", "--transcript", transcript});
  ASSERT_PEER_STARTED(server);
  // Read before the listing starts: the gate is shared by the whole process, so the last check
  // compares with this count and not with a fixed number.
  const std::size_t free_before = ftp_transfer_pool().available();
  const CancellationToken caller;
  auto listing = list_root(server.port(), caller);
  // Stopped once the listing's data connection is open and waits.
  ASSERT_TRUE(run(common::async::testing::eventually(
      [&] { return common::os::testing::read_plain(transcript).find("DATA ") != std::string::npos; })));
  EXPECT_EQ(listing.wait_for(100ms), std::future_status::timeout) << "the listing waits for the server";
  EXPECT_EQ(ftp::testing::threads_named("ftp-cancel"), 1u);
  caller.cancel();
  // The bounded wait comes before get(), which has no time limit and would hang the test if the
  // cancel went unanswered.
  ASSERT_EQ(listing.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
  auto answered = listing.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(fmt_cloud_error(answered.error()), "Operation cancelled.");
  // The job saw its token, the watcher shut the sockets down: the permit
  // is back and no watcher is left.
  EXPECT_TRUE(run(common::async::testing::eventually([&] {
    return ftp_transfer_pool().available() == free_before && ftp::testing::threads_named("ftp-cancel") == 0;
  })));
}

}  // namespace
}  // namespace brackmoor::cloud::runner
