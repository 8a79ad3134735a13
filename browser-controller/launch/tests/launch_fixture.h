// Launches against the fake browser (tests/fakes/fake_browser.py) and
// Debian's Chromium: a scratch data folder with its profile root, the
// session's proxy, and the checks that nothing of a browser is left.
#pragma once

#include "browser-controller/launch/browser_shutdown.h"
#include "browser-controller/launch/browser_spawner.h"
#include "browser-controller/launch/launch_browser.h"
#include "browser-controller/launch/page_attachment.h"
#include "browser-controller/launch/profile_root.h"
#include "browser/policy/system_resolver.h"
#include "browser/policy/url_policy.h"
#include "browser/proxy/local_proxy.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/adopted_orphans.h"
#include "common/os/files.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/source_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::browser::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using LaunchResult = std::expected<BrowserController, BrowserControllerError>;

/// The lock every test that starts Chromium takes first (flock, exclusive),
/// so that at most two browsers run at once on this machine however the
/// tests are scheduled.
inline constexpr const char* kChromiumTestsLock = "/tmp/brackmoor-chromium-tests.lock";

/// Whether Debian's Chromium is installed.
inline bool chromium_installed() { return ::access("/usr/bin/chromium", X_OK) == 0; }

/// Takes the Chromium tests' lock, waiting for it; empty when it cannot be had.
inline common::os::UniqueFd take_chromium_tests_lock() {
  common::os::UniqueFd lock(::open(kChromiumTestsLock, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (lock && ::flock(lock.get(), LOCK_EX) != 0) lock.reset();
  return lock;
}

/// Polls `condition` every 10 ms until it holds; false after `bound`.
template <class Condition>
bool within(std::chrono::steady_clock::duration bound, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// Whether something accepts connections on 127.0.0.1:`port`.
inline bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

/// Whether any process is left in the group `group`.
inline bool group_alive(pid_t group) { return group > 0 && (::kill(-group, 0) == 0 || errno != ESRCH); }

/// Whether the process `pid` still exists (a zombie counts).
inline bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

/// The children of this process started at or after `since` that exited
/// and were never reaped.
inline std::vector<pid_t> zombie_children(common::os::StartTime since) {
  std::vector<pid_t> zombies;
  for (const auto& child : common::os::children_of_this_process()) {
    if (child.stat.state == 'Z' && child.stat.start_time >= since) zombies.push_back(child.pid);
  }
  return zombies;
}

/// A launch in flight, and what it was given.
struct LaunchInFlight {
  std::future<std::optional<LaunchResult>> result;
  common::async::CancellationToken cancel;
  std::uint16_t proxy_port = 0;
};

class LaunchFixture : public common::async::testing::AsyncTest {
 protected:
  LaunchFixture() {
    std::signal(SIGPIPE, SIG_IGN);
    // As the engine is: what outlives a browser's leader comes back here to be reaped.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directory(data);
  }

  /// An executable that starts the fake with `fake_args` (and the launch's
  /// own arguments after them), writing its process id to `pid_file` and
  /// logging what the fake reads to `log_file`.
  fs::path fake_browser(const std::vector<std::string>& fake_args) {
    const fs::path script = temp / ("fake-browser-" + std::to_string(++scripts_));
    std::string text = "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec python3 '" +
                       common::testing::source_file("tests/fakes/fake_browser.py").string() + "' --fake-log='" +
                       log_file.string() + "'";
    for (const auto& arg : fake_args) text += " '" + arg + "'";
    text += " \"$@\"\n";
    common::os::testing::write_plain(script, text);
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  /// The methods the fake read, in order.
  std::vector<std::string> fake_methods() const {
    std::vector<std::string> methods;
    for (const auto& line : fake_log()) {
      const auto at = line.find("\"method\":\"");
      if (at == std::string::npos) continue;
      const auto start = at + 10;
      methods.push_back(line.substr(start, line.find('"', start) - start));
    }
    return methods;
  }
  /// The messages the fake read, as it read them.
  std::vector<std::string> fake_log() const {
    std::ifstream in(log_file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  /// Whether the fake has read a command `method`.
  bool fake_got(const std::string& method) const {
    for (const auto& each : fake_methods()) {
      if (each == method) return true;
    }
    return false;
  }
  /// The process id the last fake wrote, or -1.
  pid_t fake_pid() const {
    std::ifstream in(pid_file);
    pid_t pid = -1;
    in >> pid;
    return in ? pid : -1;
  }

  BrowserLaunchServices services() { return BrowserLaunchServices{spawner, runtime.blocking_pool(), *attachment}; }

  /// Starts a launch of `executable` with a fresh proxy; `cancel` is the session's token.
  LaunchInFlight start_launch(const fs::path& executable, BrowserLaunchOptions options = {},
                              common::async::CancellationToken cancel = {}) {
    auto opened = open_private_profile_root(root_path, true);
    if (!opened) throw std::runtime_error("no profile root: " + opened.error().text());
    roots_.push_back(std::make_unique<ProfileRoot>(std::move(*opened)));
    auto proxy = start_local_proxy(runtime.executor(), policy);
    if (!proxy) throw std::runtime_error("no proxy: " + proxy.error().text());
    LaunchInFlight launch;
    launch.cancel = cancel;
    launch.proxy_port = proxy->port();
    launch.result = boost::asio::co_spawn(
        runtime.make_strand(),
        keep(launch_browser(services(), executable, *roots_.back(), std::move(*proxy), cancel, options)),
        boost::asio::use_future);
    return launch;
  }

  /// The launch's result, waiting at most the test's bound.
  static LaunchResult finish(LaunchInFlight& launch) {
    if (launch.result.wait_for(common::async::testing::kWaitBound) != std::future_status::ready) {
      throw std::runtime_error("the launch did not return");
    }
    return std::move(*launch.result.get());
  }

  /// A result a future can carry.
  static common::async::Task<std::optional<LaunchResult>> keep(common::async::Task<LaunchResult> launch) {
    co_return co_await std::move(launch);
  }

  /// The failure's text, or "launched".
  static std::string text_of(const LaunchResult& result) { return result ? "launched" : result.error().text(); }

  /// The names in the profile root.
  std::set<std::string> profiles() const {
    std::set<std::string> names;
    if (!fs::exists(root_path)) return names;
    for (const auto& entry : fs::directory_iterator(root_path)) names.insert(entry.path().filename().string());
    return names;
  }

  /// True once no process of the group `group`, no profile folder and no
  /// listener on `port` is left (waiting up to the test's bound).
  bool nothing_left(pid_t group, std::uint16_t port) {
    return within(common::async::testing::kWaitBound,
                  [&] { return !group_alive(group) && profiles().empty() && !listening(port); });
  }

  common::os::testing::TempDir temp;
  fs::path data = temp / "data";
  fs::path root_path = data / "browser-sessions";
  fs::path pid_file = temp / "browser.pid";
  fs::path log_file = temp / "browser.log";
  std::shared_ptr<UrlPolicy> policy = new_browser_policy(std::make_shared<SystemResolver>());
  std::unique_ptr<PageAttachment> attachment = std::make_unique<NoPageAttachment>();
  BrowserSpawner spawner;

 private:
  int scripts_ = 0;
  std::vector<std::unique_ptr<ProfileRoot>> roots_;
};

}  // namespace brackmoor::browser::testing
