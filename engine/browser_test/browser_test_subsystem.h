// The browser's test methods, registered beside the browser unit only in
// builds with fault injection: the end-to-end tests reach the URL policy
// through them before any product path does.
#pragma once

#include "app-core/core/subsystem.h"
#include "engine/browser/browser_subsystem.h"
#include "engine/unit/unit_context.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine {

/// The refusal of a session id no test method opened (or one closed since).
inline constexpr const char* kUnknownBrowserTestSessionText = "Unknown browser test session.";

/// What the test methods work over.
struct BrowserTestParts {
  std::shared_ptr<BrowserServices> browser;
  /// Reaches the core for the approval question.
  std::shared_ptr<core::CoreHandleCell> core_cell;
  /// Whether the app lock is engaged.
  std::function<bool()> app_locked;
  /// The data folder, below which the profile roots lie.
  std::filesystem::path data_dir{};
  /// Where the sweep's file work runs.
  common::async::BlockingPool* blocking_pool = nullptr;
};

/// The rows: "test:browser-authorize" {"session"?, "url", "chatId"?} runs
/// the agent's URL authorization with the chat's context (or the
/// desktop's without "chatId") over the session's policy, or over a fresh
/// one without "session"; "test:browser-proxy-open" {"allowedOrigins"?}
/// starts a session (a policy with those origins configured and its local
/// proxy) and answers {"session", "port", "username", "password"};
/// "test:browser-proxy-close" {"session"} closes its proxy within 5 s and
/// ends it; "test:browser-sweep" runs the start-up sweep of both profile
/// roots. "test:browser-launch" {"root", "executable"?, "allowedOrigins"?,
/// "candidates"?, "deadlineMs"?} finds the executable ("executable" in the
/// stored setting's place, "candidates" in the installed browsers'), opens
/// the profile root below the data folder, starts a proxy with those
/// origins and launches a browser behind it within the deadline (30 s
/// unless "deadlineMs" says less), answering {"session", "pid", "profile",
/// "proxyPort"}; "test:browser-devtools" {"session", "method", "params"?}
/// sends one raw command on its connection and answers the result;
/// "test:browser-close" {"session"} runs its whole shutdown;
/// "test:browser-page" {"session", "op", ...} runs one page operation
/// (browser_page_method.h). The shutdown
/// hook marks the app closing, cancels the launches under way and waits for
/// them and the closes.
core::Subsystem browser_test_subsystem(BrowserTestParts parts);

/// The unit, over the browser unit's services.
Task<Result<core::Subsystem>> open_browser_test_unit(const UnitContext& context);

}  // namespace brackmoor::engine
