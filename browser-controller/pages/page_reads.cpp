#include "browser-controller/pages/page_reads.h"

#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/result_records.h"
#include "browser-controller/pages/wait_steps.h"
#include "common/json/record_reader.h"

#include <optional>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
namespace cj = common::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

namespace {

constexpr const char* kMalformedFrameTreeText = "malformed frame tree: ";

Error malformed_frame_tree(const cj::RecordError& error) {
  return Error::operation(kMalformedFrameTreeText + error.message);
}

/// What an operation that only reads takes of the selected page, found
/// under the state lock, which is let go before anything is sent.
struct SelectedPageCopy {
  std::string page_id;
  std::string target_id;
  std::optional<DevToolsSession> page;
};

Task<std::expected<SelectedPageCopy, Error>> copy_selected_page(BrowserController& controller,
                                                              const CancellationToken& token) {
  std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, token);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  std::expected<PageEntry*, Error> selected = selected_page_entry(**guard);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  co_return SelectedPageCopy{.page_id = (*selected)->id, .target_id = (*selected)->target_id, .page = (*selected)->page};
}

}  // namespace

PageNavigation page_navigation_from_history(std::string page_id, const NavigationHistory& history) {
  const std::int64_t current = history.current_index;
  const std::int64_t count = static_cast<std::int64_t>(history.entries.size());
  PageNavigation navigation{.page_id = std::move(page_id),
                            .title = {},
                            .url = {},
                            .can_go_back = current > 0,
                            .can_go_forward = current >= 0 && current < count - 1};
  if (current >= 0 && current < count) {
    const NavigationHistoryEntry& entry = history.entries[static_cast<std::size_t>(current)];
    navigation.title = cut_text_to_bytes(entry.title, kNavigationTitleBytes);
    navigation.url = cut_text_to_bytes(entry.url, kNavigationUrlBytes);
  }
  return navigation;
}

Task<std::expected<PageNavigation, Error>> read_page_navigation(BrowserController& controller,
                                                                CancellationToken token) {
  std::expected<SelectedPageCopy, Error> selected = co_await copy_selected_page(controller, token);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  // The operation's token first, then the controller's own.
  CancellationToken controller_token = controller_cancellation(controller);
  Task<std::expected<NavigationHistory, Error>> history =
      read_history_unless_cancelled(std::move(*selected->page), std::move(controller_token));
  std::expected<std::expected<NavigationHistory, Error>, Error> raced =
      co_await unless_cancelled(std::move(token), std::move(history));
  if (!raced) co_return std::unexpected(std::move(raced.error()));
  if (!*raced) co_return std::unexpected(std::move(raced->error()));
  co_return page_navigation_from_history(std::move(selected->page_id), **raced);
}

Task<std::expected<std::vector<ConsoleEntry>, Error>> current_page_console_entries(BrowserController& controller,
                                                                                  CancellationToken token) {
  std::expected<SelectedPageCopy, Error> selected = co_await copy_selected_page(controller, token);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  co_return controller.owned->console_store->entries(selected->target_id);
}

std::expected<bj::object, Error> read_frame_tree_reply(const bj::value& reply) {
  cj::RecordResult<const bj::object*> result = cj::as_record(reply, "struct GetFrameTreeResult");
  if (!result) return std::unexpected(malformed_frame_tree(result.error()));
  const bj::value* tree = (*result)->if_contains("frameTree");
  if (tree == nullptr) return std::unexpected(malformed_frame_tree(cj::missing_field("frameTree")));
  cj::RecordResult<const bj::object*> node = cj::as_record(*tree, "struct FrameTree");
  if (!node) return std::unexpected(malformed_frame_tree(node.error()));
  const bj::value* frame = (*node)->if_contains("frame");
  if (frame == nullptr) return std::unexpected(malformed_frame_tree(cj::missing_field("frame")));
  if (cj::RecordResult<const bj::object*> top = cj::as_record(*frame, "struct Frame"); !top) {
    return std::unexpected(malformed_frame_tree(top.error()));
  }
  return **node;
}

std::expected<TopFrame, Error> read_top_frame(const bj::object& tree) {
  const bj::value* frame = tree.if_contains("frame");
  if (frame == nullptr) return std::unexpected(malformed_frame_tree(cj::missing_field("frame")));
  cj::RecordResult<const bj::object*> record = cj::as_record(*frame, "struct Frame");
  if (!record) return std::unexpected(malformed_frame_tree(record.error()));
  cj::RecordResult<std::string> id = cj::required_string(**record, "id");
  if (!id) return std::unexpected(malformed_frame_tree(id.error()));
  cj::RecordResult<std::string> loader = cj::required_string(**record, "loaderId");
  if (!loader) return std::unexpected(malformed_frame_tree(loader.error()));
  cj::RecordResult<std::string> url = cj::required_string(**record, "url");
  if (!url) return std::unexpected(malformed_frame_tree(url.error()));
  return TopFrame{.id = std::move(*id), .loader_id = std::move(*loader), .url = std::move(*url)};
}

Task<std::expected<bj::object, Error>> read_frame_tree(BrowserController& controller, CancellationToken token) {
  std::expected<SelectedPageCopy, Error> selected = co_await copy_selected_page(controller, token);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  std::string method = "Page.getFrameTree";
  std::expected<bj::value, Error> reply =
      co_await command_unless_cancelled(std::move(*selected->page), std::move(method), {}, std::move(token));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_frame_tree_reply(*reply);
}

}  // namespace brackmoor::browser
