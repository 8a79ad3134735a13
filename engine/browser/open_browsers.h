// The browsers open in the process, by session id. Whoever launches one
// hands its controller here; closing takes it out first, so no two closes
// ever race on one browser, and the browser unit's shutdown closes whatever
// is left. Operations on a browser hold one of its
// use permits; a close cancels their token and takes every permit first,
// so no operation works on a controller being closed.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_shutdown.h"
#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::engine::browser_unit {

/// How many operations may use one browser at once (they queue on the
/// controller's own locks beyond that).
inline constexpr std::size_t kBrowserUsePermits = 64;

/// One open browser.
struct OpenBrowser {
  explicit OpenBrowser(browser::BrowserController controller) : controller(std::move(controller)) {}

  browser::BrowserController controller;
  /// Operations hold one permit each; the close takes them all.
  common::async::Semaphore use{kBrowserUsePermits};
  /// The parent of every operation's token: cancelled as the close begins.
  common::async::CancellationToken operations;
};

class OpenBrowsers {
 public:
  /// Keeps `controller` under `id`.
  void add(std::string id, browser::BrowserController controller);
  /// The browser under `id`; nothing when none is open under it.
  std::shared_ptr<OpenBrowser> find(std::string_view id);
  /// Takes the browser under `id` out; nothing when none is open under it.
  std::shared_ptr<OpenBrowser> take(std::string_view id);
  /// Takes every browser out.
  std::vector<std::shared_ptr<OpenBrowser>> take_all();

 private:
  common::async::Guarded<std::map<std::string, std::shared_ptr<OpenBrowser>, std::less<>>> browsers_;
};

/// Closes a browser taken out of the open ones: its operations' token
/// cancelled, every use permit taken (the operations under way end first),
/// then its whole shutdown.
common::async::Task<browser::ShutdownResult> close_open_browser(std::shared_ptr<OpenBrowser> open);

/// Closes every open browser at once, each through close_open_browser;
/// their failures are let go, as the app is closing.
common::async::Task<void> close_all_browsers(OpenBrowsers& browsers);

}  // namespace brackmoor::engine::browser_unit
