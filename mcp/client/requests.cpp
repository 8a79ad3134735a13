/*
 * Sends JSON-RPC messages for an MCP session and builds the longer operations on that one path.
 * Requests and notifications both go through exchange, which bounds them by size, time and
 * cancellation and turns each outcome into a value or an error text. Catalog listing repeats
 * requests along the server's cursors, and the tool refresh filters such a listing before
 * publishing it in the session. Callers look up a ready session first. Approval is a separate step
 * that none of the sending methods performs.
 */
#include "mcp/client/manager.h"

#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"

#include <chrono>
#include <set>
#include <utility>

namespace brackmoor::mcp {

namespace {

using common::async::Task;

// Bounds a server that keeps handing out new cursors with few or no items, which the item and byte
// limits would not stop.
constexpr std::size_t kMaxCatalogPages = 30;
constexpr std::size_t kMaxCatalogItems = 300;
constexpr std::size_t kMaxCatalogBytes = 2'097'152;
constexpr std::size_t kMaxToolSchemaBytes = 32'768;
constexpr std::size_t kApprovalDetailCharacters = 512;

constexpr const char* kCancelledText = "MCP request cancelled.";
constexpr const char* kExpiredText = "MCP server session expired; reconnect before continuing.";

/// Moves the transport's tools-changed mark into the session's stale flag.
void settle_tools_mark(McpSession& session) {
  // The exchange reads and clears the mark in one atomic step, so a change announced meanwhile is
  // kept for the next call. The stale flag is only ever raised here; refresh_tools lowers it.
  if (session.transport->tools_changed().exchange(false)) session.tools_stale->store(true);
}

}  // namespace

Task<McpResult<bj::value>> McpManager::send_request(McpSessionPtr session, std::string method, bj::object params,
                                                    McpRequestContext context) {
  return exchange(std::move(session), std::move(method), std::move(params), std::move(context), false);
}

Task<McpResult<void>> McpManager::send_notification(McpSessionPtr session, std::string method, bj::object params,
                                                    McpRequestContext context) {
  auto sent = co_await exchange(std::move(session), std::move(method), std::move(params), std::move(context), true);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return McpResult<void>{};
}

// Draws an id for a request, checks the size, then races the send against the caller's token and
// the time limit. A result that arrives is mapped by kind, and the notification flag decides
// whether a missing answer or a server error counts as success.
Task<McpResult<bj::value>> McpManager::exchange(McpSessionPtr session, std::string method, bj::object params,
                                                McpRequestContext context, bool notification) {
  std::optional<std::uint64_t> id;
  bj::object message;
  if (notification) {
    message = kMcpEnvelope.notification(method, std::move(params));
  } else {
    const common::jsonrpc::Id next = session->request_ids.next();
    id = std::get<std::uint64_t>(next);
    message = kMcpEnvelope.request(next, method, std::move(params));
  }
  // Refused before anything reaches the transport, so the session stays usable. The check takes a
  // copy because the message itself is moved into the send below.
  if (auto too_large = check_mcp_json_size(bj::value(message), kMcpRequestLimit, "MCP request")) {
    co_return std::unexpected(std::move(*too_large));
  }
  const auto limit = std::chrono::milliseconds(effective_mcp_timeout(session->config, context.timeout_ms));
  common::async::CancellationToken token = context.cancel ? *context.cancel : common::async::CancellationToken();
  // An already cancelled request must stop here: once in the race below, its cancellation would
  // close a stdio session.
  if (token.is_cancelled()) co_return std::unexpected(std::string(kCancelledText));
  // The version is copied out in one statement, so its lock is released before the coroutine
  // suspends.
  std::string version = *session->protocol_version.lock();
  auto sending = send_mcp_request(session->transport, std::move(message), id, std::move(version), session->cancel);
  auto raced = co_await common::async::with_timeout(common::async::run_until_cancelled(token, std::move(sending)), limit);
  // The outer layer is empty when time ran out, the inner one when the token was cancelled; both
  // end the same way.
  if (!raced || !*raced) {
    if (session->transport->kind() == TransportKind::Stdio) {
      // Readiness drops before the close suspends, so connected_session refuses this session while
      // it is still closing. An HTTP session stays ready after a timeout.
      session->ready.store(false);
      co_await session->transport->close();
    }
    co_return std::unexpected(std::string("MCP request cancelled or timed out."));
  }
  McpExchangeResult outcome = std::move(**raced);
  settle_tools_mark(*session);
  switch (outcome.kind) {
    case McpExchangeResult::Kind::Failure:
      // Expiry is known from the failure text or from a flag raised earlier. Either way the
      // session stops being ready and the caller gets one fixed text instead of the transport's.
      if (outcome.text.find("MCP server session expired") != std::string::npos || session->expired.load()) {
        session->expired.store(true);
        session->ready.store(false);
        co_return std::unexpected(std::string(kExpiredText));
      }
      co_return std::unexpected(redactor(*session).clipped(outcome.text));
    case McpExchangeResult::Kind::Response:
      co_return std::move(outcome.value);
    case McpExchangeResult::Kind::ServerError:
      // A notification expects no answer, so even an error reply counts as sent.
      if (notification) co_return bj::value();
      co_return std::unexpected("MCP server error " + std::to_string(outcome.code) + ": " +
                                redactor(*session).clipped(outcome.text));
    case McpExchangeResult::Kind::NoResponse:
      if (notification) co_return bj::value();
      co_return std::unexpected(std::string("MCP server did not return a response."));
  }
  // Every case above returns; this keeps the coroutine from running off its end without a value.
  co_return std::unexpected(std::string("MCP server did not return a response."));
}

Task<McpResult<McpCatalog>> McpManager::list_catalog(McpSessionPtr session, std::string method, std::string item_key,
                                                     McpRequestContext context) {
  const auto budget = std::chrono::milliseconds(effective_mcp_timeout(session->config, context.timeout_ms));
  // One deadline covers the whole listing. With a 30,000 ms budget and 12,000 ms spent, the next
  // page is given 18,000 ms.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> cursor;
  McpCatalog catalog;
  std::size_t total_bytes = 0;
  for (std::size_t pages = 0;; ++pages) {
    // Reaching a limit is a success that returns the items gathered so far, marked truncated; a
    // timeout or a failed page discards them.
    if (pages == kMaxCatalogPages) {
      catalog.truncated = true;
      co_return catalog;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::unexpected(std::string("MCP catalog request timed out."));
    McpRequestContext page = context;
    page.timeout_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    bj::object params;
    if (cursor) params["cursor"] = *cursor;
    auto result = co_await send_request(session, method, std::move(params), std::move(page));
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (auto too_large = check_mcp_json_size(*result, kMcpCatalogPageLimit, "MCP catalog page")) {
      co_return std::unexpected(std::move(*too_large));
    }
    const bj::object* fields = result->if_object();
    const bj::value* items = fields != nullptr ? fields->if_contains(item_key) : nullptr;
    if (items != nullptr && items->is_array()) {
      for (const bj::value& item : items->get_array()) {
        // An item too large to measure counts as the limit plus one, which forces truncation just
        // below. The sum cannot overflow, since the loop returns as soon as it passes the limit.
        total_bytes += common::json::measure(item, kMaxCatalogBytes + 1).value_or(kMaxCatalogBytes + 1);
        if (total_bytes > kMaxCatalogBytes || catalog.items.size() >= kMaxCatalogItems) {
          catalog.truncated = true;
          co_return catalog;
        }
        catalog.items.push_back(item);
      }
    }
    const bj::value* next = fields != nullptr ? fields->if_contains("nextCursor") : nullptr;
    // A missing, non-string or empty cursor is the normal end of the listing.
    if (next == nullptr || !next->is_string() || next->get_string().empty()) co_return catalog;
    std::string text(next->get_string());
    // Remembering every cursor catches longer cycles too: A, B, A fails when the second A arrives.
    if (!seen.insert(text).second) co_return std::unexpected(std::string("MCP server returned a repeating pagination cursor."));
    cursor = std::move(text);
  }
}

Task<McpResult<std::pair<std::size_t, bool>>> McpManager::refresh_tools(McpSessionPtr session,
                                                                        McpRequestContext context) {
  const bool enabled = mcp_capability_enabled(*session->capabilities.lock(), "tools");
  // Without the tools capability nothing is sent, and the session gets an empty array rather than
  // a null pointer.
  if (!enabled) {
    *session->tools.lock() = std::make_shared<const bj::array>();
    session->catalog_truncated.store(false);
    co_return std::pair<std::size_t, bool>(0, false);
  }
  auto listed = co_await list_catalog(session, "tools/list", "tools", std::move(context));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::set<std::string, std::less<>> names;
  bj::array kept;
  for (bj::value& tool : listed->items) {
    const bj::object* fields = tool.if_object();
    const bj::value* name = fields != nullptr ? fields->if_contains("name") : nullptr;
    // A tool with no usable name is filed under the empty string, so only the first such tool is
    // kept.
    std::string text = name != nullptr && name->is_string() ? std::string(name->get_string()) : std::string();
    // The name is taken before the schema is measured, so a tool dropped for its schema still
    // blocks later ones with the same name.
    if (!names.insert(std::move(text)).second) continue;
    const bj::value* schema = fields != nullptr ? fields->if_contains("inputSchema") : nullptr;
    if (!common::json::measure(schema != nullptr ? *schema : bj::value(), kMaxToolSchemaBytes)) continue;
    kept.push_back(std::move(tool));
  }
  const bool truncated = listed->truncated || kept.size() > kMaxCatalogItems;
  if (kept.size() > kMaxCatalogItems) kept.resize(kMaxCatalogItems);
  // Counted before the move below empties the array. Publishing a new array leaves readers of the
  // old pointer with an unchanged list.
  const std::size_t count = kept.size();
  *session->tools.lock() = std::make_shared<const bj::array>(std::move(kept));
  session->catalog_truncated.store(truncated);
  // Reached only after a full refresh; a failed listing keeps the old tools and leaves the flag
  // raised.
  session->tools_stale->store(false);
  co_return std::pair<std::size_t, bool>(count, truncated);
}

// An unknown id and a session that is not ready give the same error. The returned pointer shares
// ownership, so the session outlives its removal from the table.
Task<McpResult<McpSessionPtr>> McpManager::connected_session(std::string id) {
  auto permit = co_await sessions_lock_.acquire();
  auto found = sessions_.find(id);
  if (found == sessions_.end() || !found->second->ready.load()) {
    co_return std::unexpected(std::string("Connect this MCP server before using it."));
  }
  co_return found->second;
}

// The config and context are references used across a suspension, so the caller must keep both
// alive until the task ends.
Task<McpResult<void>> McpManager::request_approval(const McpServerConfig& config,
                                                   common::async::CancellationToken token,
                                                   const McpRequestContext& context,
                                                   std::optional<std::string> detail, McpOperationKind kind) {
  if (token.is_cancelled()) co_return std::unexpected(std::string(kCancelledText));
  std::shared_ptr<McpApprovalHook> hook = context.approval ? context.approval : default_hook_;
  McpApprovalRequest request{.server_id = config.id,
                             .server_name = config.name,
                             .project_id = config.project_id,
                             .detail = std::nullopt,
                             .kind = kind};
  if (detail) request.detail = clip_mcp_text(*detail, kApprovalDetailCharacters);
  const bool approved = co_await hook->approve(std::move(request), token);
  // Cancellation while the host was deciding wins over its answer, even an approval.
  if (token.is_cancelled()) co_return std::unexpected(std::string(kCancelledText));
  if (!approved) co_return std::unexpected(std::string("MCP operation was not approved by the host."));
  co_return McpResult<void>{};
}

}  // namespace brackmoor::mcp
