/*
 * Moves the selected page one step through the session history its browser keeps. A move takes the
 * page, reads the browser's reply into records, picks the neighbour of the current index and sends
 * the page to that entry by its id. The first failing stage ends the move with its error, while a
 * step past either end succeeds with nothing sent. A page that arrives with a lost address goes
 * another way: it is sent to that address, and the move still fails because the old history is
 * gone. The reply and the target are checked before this code invalidates the page's references.
 */
#include "browser-controller/pages/history.h"

#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/navigation.h"
#include "browser-controller/pages/navigation_url.h"
#include "browser-controller/pages/navigation_wait.h"
#include "browser-controller/pages/wait_steps.h"
#include "common/json/record_reader.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
namespace cj = common::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

namespace {

constexpr const char* kMalformedHistoryText = "malformed navigation history: ";

// The fields are read in the order id, url, title and the first failure is returned, so an entry
// with several bad fields reports just the earliest.
cj::RecordResult<NavigationHistoryEntry> read_history_entry(const bj::value& value) {
  cj::RecordResult<const bj::object*> record = cj::as_record(value, "struct NavigationEntry");
  if (!record) return std::unexpected(std::move(record.error()));
  cj::RecordResult<std::int64_t> id = cj::required_i64(**record, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  cj::RecordResult<std::string> url = cj::required_string(**record, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  cj::RecordResult<std::string> title = cj::required_string(**record, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  return NavigationHistoryEntry{.id = *id, .url = std::move(*url), .title = std::move(*title)};
}

// The index is taken as it comes, without comparing it to the list; history_step_target does that.
cj::RecordResult<NavigationHistory> read_history_record(const bj::value& reply) {
  cj::RecordResult<const bj::object*> record = cj::as_record(reply, "struct NavigationHistory");
  if (!record) return std::unexpected(std::move(record.error()));
  cj::RecordResult<std::int64_t> current = cj::required_i64(**record, "currentIndex");
  if (!current) return std::unexpected(std::move(current.error()));
  // A missing member and one of the wrong kind are told apart, so each gets its own error text.
  const bj::value* entries = (*record)->if_contains("entries");
  if (entries == nullptr) return std::unexpected(cj::missing_field("entries"));
  const bj::array* list = entries->if_array();
  if (list == nullptr) return std::unexpected(cj::invalid_type(*entries, "a sequence"));
  NavigationHistory history{.current_index = *current, .entries = {}};
  history.entries.reserve(list->size());
  // One unreadable entry fails the whole reply. Skipping it would shift the later entries, and the
  // current index counts positions in the full list.
  for (const bj::value& each : *list) {
    cj::RecordResult<NavigationHistoryEntry> entry = read_history_entry(each);
    if (!entry) return std::unexpected(std::move(entry.error()));
    history.entries.push_back(std::move(*entry));
  }
  return history;
}

/// The page is sent back to the address its lost tab showed; the history
/// that went with that tab cannot be moved in.
Task<std::expected<void, Error>> report_lost_history(PageEntry& entry, std::string address,
                                                     const CancellationToken& token) {
  // An error of this navigation wins over the reset text, so the caller gets one error or the
  // other and never a success.
  std::expected<void, Error> navigated = co_await wait_for_navigation(entry, std::move(address), token);
  if (!navigated) co_return navigated;
  co_return std::unexpected(Error::operation(kHistoryResetText));
}

}  // namespace

std::expected<NavigationHistory, Error> read_navigation_history(const bj::value& reply) {
  cj::RecordResult<NavigationHistory> history = read_history_record(reply);
  if (!history) return std::unexpected(Error::operation(kMalformedHistoryText + history.error().message));
  return std::move(*history);
}

Task<std::expected<NavigationHistory, Error>> read_history_unless_cancelled(DevToolsSession page,
                                                                           CancellationToken token) {
  std::string method = "Page.getNavigationHistory";
  std::expected<bj::value, Error> reply =
      co_await command_unless_cancelled(std::move(page), std::move(method), {}, std::move(token));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_navigation_history(*reply);
}

// The result points into `history`, which must outlive it unchanged. Null is a success meaning
// that there is no such entry. With 3 entries and current index 2, Forward aims at 3 and gives
// null, while Back gives entry 1.
std::expected<const NavigationHistoryEntry*, Error> history_step_target(const NavigationHistory& history,
                                                                         HistoryStep step) {
  const std::int64_t count = static_cast<std::int64_t>(history.entries.size());
  const std::int64_t current = history.current_index;
  // Out of the list whatever the step (and no sum that overflows).
  if (current < -1 || current > count) return nullptr;
  // The current index is now within -1..count, so the cast and the sum are in range. From -1,
  // Forward reaches entry 0; from count, Back reaches the last entry.
  const std::int64_t target = current + static_cast<int>(step);
  if (target < 0 || target >= count) return nullptr;
  const NavigationHistoryEntry& entry = history.entries[static_cast<std::size_t>(target)];
  // Just the entry about to be shown is tested; a disallowed address elsewhere in the list does
  // not block the move.
  if (!is_allowed_page_url(entry.url)) return std::unexpected(Error::invalid_navigation_url());
  return &entry;
}

Task<std::expected<void, Error>> navigate_history(BrowserController& controller, CancellationToken token,
                                                  HistoryStep step) {
  std::expected<NavigablePage, Error> taken = co_await take_navigable_page(controller, token);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  // `entry` refers through `taken`, which stays alive until the coroutine ends.
  PageEntry& entry = *taken->entry;
  if (taken->lost_address) {
    std::expected<void, Error> reported = co_await report_lost_history(entry, std::move(*taken->lost_address), token);
    co_return reported;
  }

  std::expected<NavigationHistory, Error> history = co_await read_history_unless_cancelled(entry.page, token);
  if (!history) co_return std::unexpected(std::move(history.error()));
  // `target` points into `*history`, so that local has to stay in place until the id has been read
  // below.
  std::expected<const NavigationHistoryEntry*, Error> target = history_step_target(*history, step);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (*target == nullptr) co_return std::expected<void, Error>();  // past an end: nothing to do

  // This comes after the quiet return, so a step past an end does not invalidate references here,
  // and before the send, so they are stale even when the move fails or is cancelled.
  invalidate_page_references(entry);
  std::expected<void, Error> moved = co_await navigate_to_history_entry(entry.page, (*target)->id, std::move(token));
  co_return moved;
}

Task<std::expected<void, Error>> go_back(BrowserController& controller, CancellationToken token) {
  std::expected<void, Error> moved = co_await navigate_history(controller, std::move(token), HistoryStep::Back);
  co_return moved;
}

Task<std::expected<void, Error>> go_forward(BrowserController& controller, CancellationToken token) {
  std::expected<void, Error> moved = co_await navigate_history(controller, std::move(token), HistoryStep::Forward);
  co_return moved;
}

}  // namespace brackmoor::browser
