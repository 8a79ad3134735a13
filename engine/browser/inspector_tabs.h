// The page inspector's tabs: the inspector's own service of browser
// sessions (one per chat, kept apart from the chats' shared browsers and
// never announced to the window) and the registry of the tabs it opened
// for each chat. Opening a tab admits the address through the session's URL
// policy (asking once for a local preview origin), opens a new tab, observes
// it and records the document it shows: the observation's mutation revision
// and the top frame's loader id, which changes with every document the tab
// loads, reloads included.
//
// Every controller operation of the inspector runs as a step: read access
// to the session's browser, "The shared browser was closed." once it is
// closed, and the operation raced against the caller's scope and a 30 s
// timer, looked at in that order.
#pragma once

#include "app-core/core/tool_provider.h"
#include "browser-controller/launch/entry_store.h"
#include "browser-controller/pages/observation.h"
#include "browser-controller/pages/screenshot.h"
#include "browser/policy/authorize_browser_url.h"
#include "common/async/guarded.h"
#include "engine/browser/shared_browser.h"
#include "engine/browser/shared_browser_reads.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::engine::browser_unit {

/// What the inspector knows of a tab it opened.
struct InspectorTabRecord {
  /// The observation's mutation revision when the tab was opened; the model
  /// hands it back as "revision".
  std::uint64_t revision = 0;
  /// The top frame's loader id when the tab was opened.
  std::string identity;
  friend bool operator==(const InspectorTabRecord&, const InspectorTabRecord&) = default;
};

/// The inspector's tabs by (chat id, tab id), behind one lock held only for
/// one insert, look-up or removal.
class InspectorTabRegistry {
 public:
  /// Inserts the record, replacing one under the same key.
  void insert(std::string chat_id, std::string tab_id, InspectorTabRecord record);
  std::optional<InspectorTabRecord> find(std::string_view chat_id, std::string_view tab_id);
  /// Removes the chat's records only.
  void remove_chat_records(std::string_view chat_id);
  void clear();
  std::size_t size();

 private:
  using Key = std::pair<std::string, std::string>;
  common::async::Guarded<std::map<Key, InspectorTabRecord, std::less<>>> records_;
};

/// The state behind the inspector tools and the browser preview, made once
/// at start and shared by every call.
struct BrowserInspector {
  /// The inspector's own service (inspector mode).
  std::shared_ptr<BrowserService> service;
  InspectorTabRegistry tabs;
};

/// An inspector over `service` (the inspector's), with an empty registry.
std::shared_ptr<BrowserInspector> make_browser_inspector(std::shared_ptr<BrowserService> service);

inline constexpr const char* kInspectorLimitationsText = kSnapshotLimitationsText;

/// The controller operations the inspector runs: the page automation's
/// own, unless a test puts others in their place.
struct InspectorCalls {
  std::function<Task<std::expected<std::string, browser::BrowserControllerError>>(
      browser::BrowserController&, std::string, common::async::CancellationToken)>
      open;
  std::function<Task<std::expected<void, browser::BrowserControllerError>>(
      browser::BrowserController&, std::string, common::async::CancellationToken)>
      select;
  SessionOperation<browser::PageObservation> observe;
  /// The page's whole frame tree ("frameTree").
  SessionOperation<boost::json::object> frame_tree;
  SessionOperation<std::vector<browser::ConsoleEntry>> console;
  SessionOperation<std::vector<browser::ConsoleEntry>> requests;
  SessionOperation<browser::PageScreenshot> screenshot;
};

/// open_page, select_owned_page, observe_page, read_frame_tree,
/// current_page_console_entries, page_request_entries and
/// capture_page_screenshot. Lives as long as the process.
const InspectorCalls& controller_inspector_calls();

/// One controller operation as an inspector step (see the header comment).
template <class T>
Task<Result<T>> run_inspector_step(std::shared_ptr<SharedBrowserSession> session, core::CancelHandle scope,
                                   SessionOperation<T> operation) {
  return run_session_browser_call<T>(std::move(session), std::move(scope), std::move(operation));
}

/// The top frame's loader id from a frame tree step.
Task<Result<std::string>> read_document_identity(std::shared_ptr<SharedBrowserSession> session,
                                                 core::CancelHandle scope, const InspectorCalls& calls);

/// The common part of a tool's tab opening and the browser preview, on the
/// chat's inspector session: its gate (waited for under `scope`, held to
/// the end), the address admitted (`caller` asks about a local preview
/// origin; none grants it without a question), the tab opened, observed
/// and its document read, the record inserted, then the closing and lock
/// checks once more (the tab stays registered when they refuse). Answers
/// "tabId", "documentRevision", "url", "title", "content", "untrusted" and
/// "limitations".
Task<Result<boost::json::object>> open_inspector_page(std::shared_ptr<BrowserInspector> inspector,
                                                      std::shared_ptr<SharedBrowserSession> session, std::string url,
                                                      std::optional<browser::AuthorizeCaller> caller,
                                                      core::CancelHandle scope,
                                                      const InspectorCalls& calls = controller_inspector_calls());

/// "browse_page" for the context's chat: the closing and lock checks, the
/// chat a valid project chat, its inspector session started when it has
/// none, then open_inspector_page with the turn's approval requester asked
/// about a local preview origin (without a question in a "full" chat).
Task<Result<boost::json::object>> open_inspector_tab(std::shared_ptr<BrowserInspector> inspector, std::string chat_id,
                                                     std::string url, core::ToolCallContext context,
                                                     const InspectorCalls& calls = controller_inspector_calls());

}  // namespace brackmoor::engine::browser_unit
