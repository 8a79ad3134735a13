// What the browser benchmarks share: Debian's Chromium through the tests'
// wrapper (tests/browser/chromium-test.sh, which adds --no-sandbox as root),
// launched in this process as the engine launches a browser session's
// browser, and bench/devtools_pipe_peer.py, the plain program over the same
// wrapper, arguments and pipe that they are timed beside.
#pragma once

#include "browser-controller/launch/browser_executable.h"
#include "browser-controller/launch/browser_shutdown.h"
#include "browser-controller/launch/browser_spawner.h"
#include "browser-controller/launch/launch_browser.h"
#include "browser-controller/launch/page_attachment.h"
#include "browser-controller/launch/profile_root.h"
#include "browser/policy/system_resolver.h"
#include "browser/policy/url_policy.h"
#include "browser/proxy/local_proxy.h"
#include "common/async/offload.h"
#include "common/async/runtime.h"
#include "common/async/strand.h"
#include "spawned_engine.h"

#include <boost/asio/this_coro.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::bench {

/// The browser both sides start, behind the wrapper.
inline constexpr const char* kInstalledChromium = "/usr/bin/chromium";

/// Whether Debian's Chromium is installed; when not, `state` is skipped
/// with a message saying so.
inline bool chromium_installed(benchmark::State& state) {
  if (::access(kInstalledChromium, X_OK) == 0) return true;
  state.SkipWithError("/usr/bin/chromium is not installed (apt-get install chromium): no browser to time");
  return false;
}

/// The wrapper both sides start, in the source tree beside the build.
inline std::string chromium_wrapper() { return beside_program("../../tests/browser/chromium-test.sh"); }

/// A launched controller, or why there is none.
using LaunchedBrowser = std::expected<browser::BrowserController, std::string>;

/// The engine's side: a run time with the engine's threads (engine/main.cpp),
/// the spawner's long-lived thread, one shared name resolver (as the
/// engine's browser unit holds one) and the launch without page automation.
class EngineBrowsers {
 public:
  EngineBrowsers() {
    // As the engine is: a browser that went away is a failed write, and
    // what outlives a browser's leader comes back here to be reaped.
    ::signal(SIGPIPE, SIG_IGN);
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  EngineBrowsers(const EngineBrowsers&) = delete;
  EngineBrowsers& operator=(const EngineBrowsers&) = delete;

  /// One launch with `data` as the data folder, as the engine makes it: the
  /// executable looked up with the wrapper as the configured one, the
  /// profile root opened (made when missing) on the blocking pool, a fresh
  /// policy and its proxy on a strand of its own, then launch_browser on the
  /// strand block_on made for it, which nothing else runs on.
  LaunchedBrowser launch(const std::filesystem::path& data) { return runtime_.block_on(launch_in(data)); }

  /// close_browser_session on `controller`; its failure text, or empty.
  std::string close(browser::BrowserController controller) {
    browser::ShutdownResult closed = runtime_.block_on(browser::close_browser_session(std::move(controller)));
    return closed ? std::string() : closed.error().text();
  }

  common::async::Runtime& runtime() { return runtime_; }

 private:
  common::async::Task<LaunchedBrowser> launch_in(std::filesystem::path data) {
    auto executable = browser::find_browser_executable(chromium_wrapper());
    if (!executable) co_return std::unexpected(executable.error().text());
    auto open_root = [path = data / browser::kBrowserSessionsRoot] {
      return browser::open_private_profile_root(path, true);
    };
    auto root = co_await common::async::offload(runtime_.blocking_pool(), std::move(open_root));
    if (!root) co_return std::unexpected(root.error().text());

    std::shared_ptr<browser::UrlPolicy> policy = browser::new_browser_policy(resolver_);
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto proxy = browser::start_local_proxy(common::async::fresh_strand(executor), std::move(policy));
    if (!proxy) co_return std::unexpected(proxy.error().text());

    // Each argument by name: g++ 12 destroys a temporary in an awaited call twice.
    browser::BrowserLaunchServices services{
        .spawner = spawner_, .blocking_pool = runtime_.blocking_pool(), .attachment = attachment_};
    common::async::CancellationToken cancel;
    browser::BrowserLaunchOptions options;
    auto launched =
        co_await browser::launch_browser(services, std::move(*executable), *root, std::move(*proxy), cancel, options);
    if (!launched) co_return std::unexpected(launched.error().text());
    co_return std::move(*launched);
  }

  common::async::Runtime runtime_{common::async::RuntimeOptions{.io_threads = 2,
                                                                .blocking_threads = 0,
                                                                .blocking_threads_at_start = 2,
                                                                .blocking_linger = std::chrono::microseconds(1500)}};
  browser::BrowserSpawner spawner_;
  std::shared_ptr<browser::SystemResolver> resolver_ = std::make_shared<browser::SystemResolver>();
  browser::NoPageAttachment attachment_;
};

/// The launch's arguments after the pipe, the profile folder and the proxy:
/// its fixed switches (browser_arguments() names those three first).
inline std::vector<std::string> fixed_browser_switches() {
  std::vector<std::string> all = browser::browser_arguments("", "");
  return {all.begin() + 3, all.end()};
}

/// Runs bench/devtools_pipe_peer.py in `mode` with the wrapper, the data
/// folder `data`, `more` and the launch's fixed switches, its messages going
/// to this program's standard error: the nanoseconds it reports for its
/// timed part, or nullopt when it failed.
inline std::optional<double> pipe_peer_elapsed_ns(const std::string& mode, const std::filesystem::path& data,
                                                  std::vector<std::string> more = {}) {
  std::vector<std::string> arguments{"/usr/bin/python3", beside_program("../../bench/devtools_pipe_peer.py"), mode,
                                     chromium_wrapper(), data.string()};
  arguments.insert(arguments.end(), more.begin(), more.end());
  arguments.push_back("--");
  const std::vector<std::string> switches = fixed_browser_switches();
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string output;
  if (started == 0) {
    char buffer[256];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(pipe_ends[0]);
  if (started != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  constexpr std::string_view kLabel = "elapsed_ns ";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !output.starts_with(kLabel)) return std::nullopt;
  return std::stod(output.substr(kLabel.size()));
}

}  // namespace brackmoor::bench
