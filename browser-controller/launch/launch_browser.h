// The launch of one headless Chromium-family browser for one browser
// session: a fresh profile folder, the process with its fixed arguments
// behind the session's proxy and its DevTools pipe on descriptors 3 and 4,
// then the DevTools set-up, all bounded by one start-up deadline and the
// session's cancellation. Whatever fails, nothing is left running.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::browser {

class BrowserSpawner;
class PageAttachment;
class ProxyHandle;
struct ProfileRoot;

/// How long the whole start-up may take, from the spawn.
inline constexpr std::chrono::seconds kBrowserStartupDeadline{30};
/// The descriptor the browser reads DevTools commands on.
inline constexpr int kDevToolsInputFd = 3;
/// The descriptor the browser writes DevTools answers and events on.
inline constexpr int kDevToolsOutputFd = 4;

/// What a launch runs on; each must outlive the browsers it launched.
struct BrowserLaunchServices {
  /// Starts the process from its long-lived thread.
  BrowserSpawner& spawner;
  /// Where blocking work and the drop rule's waits run.
  common::async::BlockingPool& blocking_pool;
  /// The page automation's steps for the first page and the targets.
  PageAttachment& attachment;
};

/// The launch's tunable parts.
struct BrowserLaunchOptions {
  /// The one start-up deadline, from the spawn.
  std::chrono::steady_clock::duration startup_deadline = kBrowserStartupDeadline;
#ifdef BRACKMOOR_FAULT_INJECTION
  /// Failures the clean-up after a failed start is made to meet (tests).
  ShutdownFaults cleanup_faults;
#endif
};

/// The browser's arguments, in this order: "--remote-debugging-pipe",
/// "--user-data-dir=" and the profile folder, "--proxy-server=http://" and
/// the proxy's address, then the nine fixed switches.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile_folder,
                                           const std::string& proxy_address);

/// Launches `executable` with a fresh profile folder below `root` (held open
/// by the caller until this returns) behind `proxy`, which the launch owns
/// from here on. The caller keeps a clone of `cancel` and cancels it to stop
/// the launch, then awaits it until it returns: Cancelled comes only after
/// everything the launch made is gone. Before the process exists a failure
/// closes the proxy itself; after, every failure goes through
/// fail_startup_after_cleanup. The controller holds one page, "about:blank",
/// selected, and the browser no other page.
common::async::Task<std::expected<BrowserController, BrowserControllerError>> launch_browser(
    BrowserLaunchServices services, std::filesystem::path executable, const ProfileRoot& root, ProxyHandle proxy,
    common::async::CancellationToken cancel, BrowserLaunchOptions options = {});

}  // namespace brackmoor::browser
