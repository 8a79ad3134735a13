/*
 * Opens a page in a chat's browser session and records which document it held, so that later reads
 * can tell whether it is still there. open_inspector_tab checks the call and gets the session,
 * then open_inspector_page authorizes the address, opens and observes the page, and files a record
 * under the chat and tab ids. The registry guards its map with a lock taken inside each method.
 * The browser steps come in through a table of calls, and read_document_identity supplies the
 * value that the before and after comparisons rest on.
 */
#include "engine/browser/inspector_tabs.h"

#include "browser-controller/pages/controller_pages.h"
#include "browser-controller/pages/page_reads.h"
#include "engine/browser/browser_surface.h"

#include <fmt/format.h>

namespace brackmoor::engine::browser_unit {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Permit;

// A second insert for the same chat and tab replaces the old record, so the older revision stops
// matching.
void InspectorTabRegistry::insert(std::string chat_id, std::string tab_id, InspectorTabRecord record) {
  records_.lock()->insert_or_assign(Key{std::move(chat_id), std::move(tab_id)}, std::move(record));
}

// Returns a copy made while the lock is held. The caller can keep it across awaits, but it does
// not follow later changes to the registry.
std::optional<InspectorTabRecord> InspectorTabRegistry::find(std::string_view chat_id, std::string_view tab_id) {
  auto records = records_.lock();
  const auto found = records->find(Key{std::string(chat_id), std::string(tab_id)});
  if (found == records->end()) return std::nullopt;
  return found->second;
}

// Compares the chat half of each key and drops the matches. Only the records go; no browser tab is
// closed here.
void InspectorTabRegistry::remove_chat_records(std::string_view chat_id) {
  auto records = records_.lock();
  std::erase_if(*records, [chat_id](const auto& entry) { return entry.first.first == chat_id; });
}

void InspectorTabRegistry::clear() { records_.lock()->clear(); }

std::size_t InspectorTabRegistry::size() { return records_.lock()->size(); }

std::shared_ptr<BrowserInspector> make_browser_inspector(std::shared_ptr<BrowserService> service) {
  auto inspector = std::make_shared<BrowserInspector>();
  inspector->service = std::move(service);
  return inspector;
}

// The table is built on first use and lives until the program ends, so coroutines may hold a
// reference to it while suspended. A caller that passes its own table must keep it alive until the
// task has finished.
const InspectorCalls& controller_inspector_calls() {
  static const InspectorCalls calls{.open = &browser::open_page,
                                    .select = &browser::select_owned_page,
                                    .observe = &browser::observe_page,
                                    .frame_tree = &browser::read_frame_tree,
                                    .console = &browser::current_page_console_entries,
                                    .requests = &browser::page_request_entries,
                                    .screenshot = &browser::capture_page_screenshot};
  return calls;
}

// The identity is the loader id of the page's top frame, which the browser renews when another
// document is loaded. Script changes within the same document leave it as it was.
Task<Result<std::string>> read_document_identity(std::shared_ptr<SharedBrowserSession> session,
                                                 core::CancelHandle scope, const InspectorCalls& calls) {
  Result<bj::object> tree = co_await run_inspector_step<bj::object>(std::move(session), std::move(scope),
                                                                    calls.frame_tree);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto top = browser::read_top_frame(*tree);
  // This failure comes from reading the tree, not from the browser step, and has to be converted
  // to the core's error type first.
  if (!top) co_return std::unexpected(browser_error_to_core(top.error()));
  co_return std::move(top->loader_id);
}


// The order matters: authorization precedes the opening, and the record is written only once the
// observation and the identity are both known. A failure before that leaves no record, so
// inspect_owned_tab would not accept the tab.
Task<Result<bj::object>> open_inspector_page(std::shared_ptr<BrowserInspector> inspector,
                                             std::shared_ptr<SharedBrowserSession> session, std::string url,
                                             std::optional<browser::AuthorizeCaller> caller, core::CancelHandle scope,
                                             const InspectorCalls& calls) {
  Result<Permit> gate = co_await take_session_gate(*session, scope);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  BrowserService& service = *inspector->service;

  // Asked with the gate held: the chat's next inspector call waits for the answer.
  browser::AppGates gates = browser_app_gates(service);
  std::shared_ptr<browser::UrlPolicy> policy = session->policy;
  std::string address = url;
  // A refusal returns before any tab is opened. The address and the policy pointer are copies,
  // because url is still needed for the opening and the session keeps its policy.
  Status authorized = co_await browser::authorize_browser_url(std::move(policy), std::move(address), std::move(caller),
                                                              std::move(gates));
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));

  // The operation owns its copy of the address, so it does not depend on this frame's variable
  // when it runs.
  SessionOperation<std::string> open = [open = calls.open, url](browser::BrowserController& controller,
                                                                CancellationToken token) {
    return open(controller, url, std::move(token));
  };
  Result<std::string> tab = co_await run_inspector_step<std::string>(session, scope, std::move(open));
  if (!tab) co_return std::unexpected(std::move(tab.error()));
  Result<browser::PageObservation> seen =
      co_await run_inspector_step<browser::PageObservation>(session, scope, calls.observe);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  Result<std::string> identity = co_await read_document_identity(session, scope, calls);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  // One number goes into both the record and the answer. If the observation reports 4, the caller
  // is given 4 and must send 4 back for a later read to pass.
  const std::uint64_t revision = seen->data.mutation_revision;
  // The tab id is copied here because the answer below moves it away.
  inspector->tabs.insert(session->chat_id, *tab, InspectorTabRecord{.revision = revision, .identity = *identity});
  // The tab stays open and registered when the app began closing or locked meanwhile.
  if (Status available = ensure_app_available(service); !available) {
    co_return std::unexpected(std::move(available.error()));
  }

  bj::object result;
  result["tabId"] = std::move(*tab);
  result["documentRevision"] = revision;
  // Address and title are those of the observed page, so after a redirect the url can differ from
  // the one requested.
  result["url"] = std::move(seen->data.url);
  result["title"] = std::move(seen->data.title);
  result["content"] = std::move(seen->data.text);
  result["untrusted"] = true;
  result["limitations"] = kInspectorLimitationsText;
  co_return result;
}

// Unlike a read, this may start the chat's session. The shared check runs before that, so a
// refused call starts none.
Task<Result<bj::object>> open_inspector_tab(std::shared_ptr<BrowserInspector> inspector, std::string chat_id,
                                            std::string url, core::ToolCallContext context,
                                            const InspectorCalls& calls) {
  // Holds its own pointer to the service, since inspector is moved into the last call.
  std::shared_ptr<BrowserService> service = inspector->service;
  const std::optional<std::string> named = chat_id;
  Result<CheckedBrowserChat> checked = check_shared_browser_call(*service, named);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  core::CancelHandle scope = context.cancel;
  Result<std::shared_ptr<SharedBrowserSession>> session = co_await ensure_browser_session(service, chat_id, scope);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The turn's own question only: a turn that has no requester cannot say yes.
  std::optional<browser::AuthorizeCaller> caller = tool_preview_caller(context, scope, nullptr);
  co_return co_await open_inspector_page(std::move(inspector), std::move(*session), std::move(url), std::move(caller),
                                         std::move(scope), calls);
}

}  // namespace brackmoor::engine::browser_unit
