// The browsers open in the process, by session id. Whoever launches one
// hands its controller here; closing takes it out first, so no two closes
// ever race on one browser, and the browser unit's shutdown closes whatever
// is left before the proxies go.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "common/async/task.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::browser {
struct SharedBrowser;
}  // namespace brackmoor::browser

namespace brackmoor::engine {

class OpenBrowsers {
 public:
  /// Keeps `controller` under `id`.
  void add(std::string id, browser::BrowserController controller);
  /// The DevTools connection of the browser under `id`; nothing when none
  /// is open under it.
  std::shared_ptr<browser::SharedBrowser> connection(std::string_view id);
  /// Takes the browser under `id` out; nothing when none is open under it.
  std::optional<browser::BrowserController> take(std::string_view id);
  /// Takes every browser out.
  std::vector<browser::BrowserController> take_all();

 private:
  std::mutex mutex_;
  std::map<std::string, browser::BrowserController, std::less<>> browsers_;
};

/// Closes every open browser at once, each through its whole shutdown
/// (every step within its own 5 s waits); their failures are let go, as
/// the app is closing.
common::async::Task<void> close_all_browsers(OpenBrowsers& browsers);

}  // namespace brackmoor::engine
