// Many threads meet in one engine's browsers: a shutdown of one controller
// runs while another launch is cancelled (run under ThreadSanitizer).
#include "browser-controller/launch/tests/launch_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace brackmoor::browser::testing {
namespace {

using LaunchRaceTest = LaunchFixture;

// Each round sets a shutdown, spawned on a strand of its own, against the cancellation of a second
// launch that is stuck halfway. Both browsers have a grandchild, so each check at the end covers a
// whole process group and not just the browser process.
TEST_F(LaunchRaceTest, AShutdownRacesALaunchBeingCancelledAndBothLeaveNothing) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Calls logged in an earlier round would otherwise count towards the two awaited below.
    std::filesystem::remove(log_file);
    auto running = start_launch(fake_browser({"--fake-grandchild"}));
    LaunchResult launched = finish(running);
    ASSERT_TRUE(launched) << text_of(launched);
    // Read now, because launched is moved into the shutdown further down.
    const pid_t running_group = launched->owned->child->id();

    auto starting = start_launch(fake_browser({"--fake-hang-on=Target.createTarget", "--fake-grandchild"}));
    // One call comes from the launch that finished, the second from the one that hangs there.
    // Waiting for both means the cancel meets a launch already in progress.
    ASSERT_TRUE(within(common::async::testing::kWaitBound, [&] {
      const auto methods = fake_methods();
      return std::count(methods.begin(), methods.end(), "Target.createTarget") == 2;
    }));
    const pid_t starting_group = fake_pid();

    auto closing = boost::asio::co_spawn(runtime.make_strand(), close_browser_session(std::move(*launched)),
                                         boost::asio::use_future);
    // Nothing waits for the shutdown first, so the two may overlap.
    starting.cancel.cancel();
    EXPECT_EQ(text_of(finish(starting)), "browser startup was cancelled");
    // The bounded wait comes before get(), which would block without limit on a stuck shutdown.
    ASSERT_EQ(closing.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
    const ShutdownResult closed = closing.get();
    EXPECT_TRUE(closed) << closed.error().text();
    EXPECT_TRUE(nothing_left(running_group, running.proxy_port));
    EXPECT_TRUE(nothing_left(starting_group, starting.proxy_port));
  }
}

}  // namespace
}  // namespace brackmoor::browser::testing
