// Debian's Chromium through tests/browser/chromium-test.sh (which adds
// --no-sandbox as root): the arguments it is given, its first page, its
// close (no crash handler left unreaped), and two sessions side by side,
// one closed and one dropped. One test, so that no more than two browsers
// run at once.
#include "browser-controller/launch/tests/launch_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace brackmoor::browser::testing {
namespace {

class ChromiumLaunchTest : public LaunchFixture {
 protected:
  void SetUp() override {
    if (!chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    chromium_lock_ = take_chromium_tests_lock();
    ASSERT_TRUE(chromium_lock_) << kChromiumTestsLock;
    ::setenv("BROWSER_ARGV_FILE", argv_file.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("BROWSER_ARGV_FILE"); }

  common::os::UniqueFd chromium_lock_;

  static fs::path chromium() { return common::testing::source_file("tests/browser/chromium-test.sh"); }

  /// The arguments the wrapper was given, each ended by a NUL.
  std::vector<std::string> recorded_arguments() const {
    const std::string bytes = common::os::testing::read_plain(argv_file);
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < bytes.size();) {
      const auto end = bytes.find('\0', start);
      arguments.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    return arguments;
  }

  /// Whether any process's command line names `text` (the browser's
  /// helpers, the crash handler in its own session included).
  static bool any_process_names(const std::string& text) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline");
      const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  /// The twelve arguments, one blank page, and nothing left after the close.
  void one_session();
  /// Two at once, each with its own profile, proxy and pipe; one closed, one dropped.
  void two_sessions();

  fs::path argv_file = temp / "chromium-argv";
};

TEST_F(ChromiumLaunchTest, OneSessionThenTwoSideBySideEachGoWhole) {
  {
    SCOPED_TRACE("one session: its arguments, its first page, its close");
    one_session();
  }
  SCOPED_TRACE("two sessions side by side, one closed and one dropped");
  two_sessions();
}

void ChromiumLaunchTest::one_session() {
  auto launch = start_launch(chromium());
  LaunchResult launched = finish(launch);
  ASSERT_TRUE(launched) << text_of(launched);
  OwnedBrowser& owned = *launched->owned;
  const fs::path profile = owned.profile_folder->path();
  EXPECT_EQ(profile.parent_path(), root_path);
  EXPECT_EQ(recorded_arguments(), (std::vector<std::string>{
                                      "--remote-debugging-pipe",
                                      "--user-data-dir=" + profile.string(),
                                      "--proxy-server=http://127.0.0.1:" + std::to_string(launch.proxy_port),
                                      "--proxy-bypass-list=<-loopback>",
                                      "--headless=new",
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--deny-permission-prompts",
                                      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                      "--disable-background-networking",
                                      "--disable-sync",
                                      "--mute-audio",
                                  }));
  struct stat folder {};
  ASSERT_EQ(::lstat(profile.c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  auto targets = run(owned.browser->client.get_targets());
  ASSERT_TRUE(targets) << targets.error().text();
  // The browser may open its own start tab only after the launch swept the
  // pages (on a loaded machine it comes late): a blank or new-tab page no
  // page of ours opened, which the next registry refresh closes. Any other
  // page is a fault.
  const std::string first_page = launched->pages->state.pages.at(0).target_id;
  std::size_t ours = 0;
  for (const auto& target : *targets) {
    if (target.type != "page") continue;
    if (target.target_id == first_page) {
      EXPECT_EQ(target.url, "about:blank");
      ++ours;
    } else {
      EXPECT_TRUE(target.url == "about:blank" || target.url == "chrome://newtab/") << target.url;
      EXPECT_FALSE(target.opener_id) << target.target_id;
    }
  }
  EXPECT_EQ(ours, 1u);

  const pid_t group = owned.child->id();
  const std::optional<common::os::StartTime> started = common::os::process_start_time(group);
  ASSERT_TRUE(started);
  auto closed = run(close_browser_session(std::move(*launched)));
  EXPECT_TRUE(closed) << closed.error().text();
  // Its crash handlers, in sessions of their own, came back here and were reaped.
  EXPECT_TRUE(within(common::async::testing::kWaitBound, [&] { return zombie_children(*started).empty(); }));
  EXPECT_TRUE(nothing_left(group, launch.proxy_port));
  EXPECT_TRUE(within(common::async::testing::kWaitBound, [&] { return !any_process_names(profile.string()); }));
}

void ChromiumLaunchTest::two_sessions() {
  auto first_launch = start_launch(chromium());
  auto second_launch = start_launch(chromium());
  LaunchResult first = finish(first_launch);
  LaunchResult second = finish(second_launch);
  ASSERT_TRUE(first) << text_of(first);
  ASSERT_TRUE(second) << text_of(second);
  EXPECT_NE(first->owned->profile_folder->path(), second->owned->profile_folder->path());
  EXPECT_NE(first_launch.proxy_port, second_launch.proxy_port);
  EXPECT_EQ(profiles().size(), 2u);
  for (LaunchResult* each : {&first, &second}) {
    auto evaluated = run((*each)->pages->state.pages.at(0).page.evaluate("1"));
    ASSERT_TRUE(evaluated) << evaluated.error().text();
    EXPECT_EQ(evaluated->at("result").at("value").as_int64(), 1);
  }

  const pid_t first_group = first->owned->child->id();
  const pid_t second_group = second->owned->child->id();
  const std::string second_profile = second->owned->profile_folder->path().string();
  auto closed = run(close_browser_session(std::move(*first)));
  EXPECT_TRUE(closed) << closed.error().text();
  second = std::unexpected(BrowserControllerError::cancelled());  // dropped without a shutdown
  EXPECT_TRUE(nothing_left(first_group, first_launch.proxy_port));
  EXPECT_TRUE(nothing_left(second_group, second_launch.proxy_port));
  EXPECT_TRUE(within(common::async::testing::kWaitBound, [&] { return !any_process_names(second_profile); }));
}

}  // namespace
}  // namespace brackmoor::browser::testing
