#include "engine/link/desktop_link.h"

#include "engine/link/parsed_line_memory.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/json.h"
#include "engine/link/engine_log.h"

#include "common/async/run_until_cancelled.h"

#include <utility>
#include <variant>

namespace brackmoor::engine {

Result<std::size_t> measure_message_line(const bj::value& message) {
  auto size = common::json::measure(message, kLineLimit - 1);
  if (!size) return std::unexpected(CoreError::invalid(kMessageTooLargeText));
  return *size + 1;
}

namespace {

/// The room the link keeps for outgoing lines, empty, for a line that may be large.
std::string take_spare_frame(DesktopLink& link) { return link.outgoing_buffers.take(); }

/// Keeps `bytes`' room in `buffers`, waking the sweeper when it starts keeping.
void retain_link_buffer(DesktopLink& link, RetainedBuffers& buffers, std::string&& bytes) {
  // A closed link passes no more lines, and its sweeper has ended.
  if (desktop_link_closed(link)) return;
  if (buffers.give_back(std::move(bytes))) link.retained_signal.notify_one();
}

Result<std::string> encode_into(std::string line, const bj::value& message, std::size_t measured) {
  try {
    line.clear();
    line.reserve(measured);
    common::json::write(line, message);
    line.push_back('\n');
    return line;
  } catch (const std::exception& error) {
    return std::unexpected(CoreError::storage(error.what()));
  }
}

}  // namespace

std::size_t seal_frame(OutgoingFrame& frame) {
  if (!frame.delta) return frame.bytes.size();
  auto text = frame.delta->text.lock();
  text->sealed = true;
  return frame.delta->head.size() + text->escaped.size() + frame.delta->tail.size();
}

std::array<std::string_view, 3> frame_parts(const OutgoingFrame& frame,
                                            std::shared_ptr<const PendingView::Text>& view) {
  if (frame.delta) {
    // Sealed: nothing changes the text any more.
    return {frame.delta->head, frame.delta->text.lock()->escaped, frame.delta->tail};
  }
  if (!frame.view) return {frame.bytes, {}, {}};
  view = *frame.view->current.lock();
  return {frame.bytes, view && view->text ? std::string_view(*view->text) : std::string_view(), frame.view_tail};
}

void note_other_frame(DesktopLink& link) { link.other_frames.fetch_add(1); }

Result<std::string> encode_message_line(const bj::value& message, std::size_t measured) {
  return encode_into(std::string(), message, measured);
}

Result<std::string> encode_link_line(DesktopLink& link, const bj::value& message,
                                     std::size_t measured) {
  return encode_into(measured >= kSpareFrameMin ? take_spare_frame(link) : std::string(), message, measured);
}

Result<std::string> encode_limited_link_line(DesktopLink& link, const bj::value& message) {
  std::string line = take_spare_frame(link);
  try {
    if (!common::json::write_limited(line, message, kLineLimit - 1)) {
      return std::unexpected(CoreError::invalid(kMessageTooLargeText));
    }
    line.push_back('\n');
    return line;
  } catch (const std::exception& error) {
    return std::unexpected(CoreError::storage(error.what()));
  }
}

void recycle_frame_buffer(DesktopLink& link, std::string&& bytes) {
  retain_link_buffer(link, link.outgoing_buffers, std::move(bytes));
}

std::string take_line_buffer(DesktopLink& link) { return link.incoming_buffers.take(); }

void recycle_line_buffer(DesktopLink& link, std::string&& bytes) {
  retain_link_buffer(link, link.incoming_buffers, std::move(bytes));
}

bool release_quiet_buffers(DesktopLink& link, RetainedBuffers::Clock::time_point now) {
  const bool outgoing_empty = link.outgoing_buffers.release_if_quiet(now, kRetainedBufferQuiet);
  const bool incoming_empty = link.incoming_buffers.release_if_quiet(now, kRetainedBufferQuiet);
  bool parsed_empty = true;
  if (link.parsed_memory) parsed_empty = link.parsed_memory->kept().release_if_quiet(now, kRetainedBufferQuiet);
  return outgoing_empty && incoming_empty && parsed_empty;
}

namespace {

// Messages this large free a tree whose release is worth doing after the write.
constexpr std::size_t kYieldBeforeFreeMin = 4'096;

/// Queues one encoded line, waiting for budget and a queue slot.
Task<Status> queue_link_line(DesktopLinkPtr link, std::string line, bool reply) {
  const std::size_t size = line.size();
  // Only a wait for budget races the link's cancellation.
  std::optional<common::async::Permit> taken = link->outgoing_budget.try_acquire(size);
  if (!taken) {
    taken = co_await common::async::run_until_cancelled(link->cancel_token, link->outgoing_budget.acquire(size));
  }
  if (!taken) co_return std::unexpected(CoreError::service(kDisconnectedText));
  common::async::Permit permits = std::move(*taken);

  // Named first: g++ 12 destroys a brace-initialised aggregate argument twice
  // inside a co_await expression.
  OutgoingFrame frame{std::move(line), std::move(permits)};
  frame.reply = reply;
  bool queued = co_await link->outgoing_queue.push(std::move(frame));
  if (!queued) co_return std::unexpected(CoreError::service(kQueueClosedText));
  note_other_frame(*link);
  co_return Status{};
}

/// Queues the reply line around a value written already that carries a
/// shared text: the line's head, the shared text and its tail are written
/// in turn, so the text goes out without a copy and is held until written.
Task<Status> queue_shared_reply(DesktopLinkPtr link, std::uint64_t id, const common::json::WrittenJson& value) {
  std::string head = R"({"type":"result","id":)";
  head += std::to_string(id);
  head += R"(,"value":)";
  head += value.text;
  std::string tail = value.tail;
  tail += "}\n";
  const std::size_t size = head.size() + value.shared->size() + tail.size();
  if (size > kLineLimit) co_return std::unexpected(CoreError::invalid(kMessageTooLargeText));
  std::optional<common::async::Permit> taken = link->outgoing_budget.try_acquire(size);
  if (!taken) {
    taken = co_await common::async::run_until_cancelled(link->cancel_token, link->outgoing_budget.acquire(size));
  }
  if (!taken) co_return std::unexpected(CoreError::service(kDisconnectedText));
  // A view of this reply's own: no later text takes its place.
  auto view = std::make_shared<PendingView>();
  *view->current.lock() = std::make_shared<const PendingView::Text>(PendingView::Text{value.shared, std::nullopt});
  OutgoingFrame frame{std::move(head), std::move(*taken), std::move(view), std::move(tail)};
  frame.reply = true;
  bool queued = co_await link->outgoing_queue.push(std::move(frame));
  if (!queued) co_return std::unexpected(CoreError::service(kQueueClosedText));
  note_other_frame(*link);
  co_return Status{};
}

/// The reply line around a value that was written already, in the link's
/// spare buffer; refused like any message past the line limit.
Result<std::string> written_reply_line(DesktopLink& link, std::uint64_t id, const std::string& value) {
  std::string line = take_spare_frame(link);
  line += R"({"type":"result","id":)";
  line += std::to_string(id);
  line += R"(,"value":)";
  if (line.size() + value.size() + 1 > kLineLimit - 1) {
    recycle_frame_buffer(link, std::move(line));
    return std::unexpected(CoreError::invalid(kMessageTooLargeText));
  }
  line += value;
  line += "}\n";
  return line;
}

/// send_desktop_message, for a reply line when `reply`.
Task<Status> send_message_line(DesktopLinkPtr link, bj::object message, bool reply) {
  if (desktop_link_closed(*link)) co_return std::unexpected(CoreError::service(kDisconnectedText));
  bj::value value(std::move(message));
  // Encoded once, stopping early past the limit; the budget is taken for the
  // line as it is.
  auto line = encode_limited_link_line(*link, value);
  if (!line) co_return std::unexpected(line.error());
  const std::size_t size = line->size();
  auto queued = co_await queue_link_line(link, std::move(*line), reply);
  if (!queued) co_return queued;
  // Let the writer take the line before this task frees the message's tree,
  // which for a large reply takes as long as writing it.
  if (size >= kYieldBeforeFreeMin) {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::defer(executor, boost::asio::use_awaitable);
  }
  co_return Status{};
}

}  // namespace

Task<Status> send_desktop_message(DesktopLinkPtr link, bj::object message) {
  co_return co_await send_message_line(std::move(link), std::move(message), false);
}

Task<Status> send_invoke_reply(DesktopLinkPtr link, std::uint64_t id, Result<common::json::OutgoingValue> outcome) {
  if (outcome) {
    if (const auto* written = std::get_if<common::json::WrittenJson>(&*outcome)) {
      if (desktop_link_closed(*link)) co_return std::unexpected(CoreError::service(kDisconnectedText));
      if (written->shared) co_return co_await queue_shared_reply(std::move(link), id, *written);
      auto line = written->tail.empty() ? written_reply_line(*link, id, written->text)
                                        : written_reply_line(*link, id, written->text + written->tail);
      if (!line) co_return std::unexpected(line.error());
      co_return co_await queue_link_line(std::move(link), std::move(*line), true);
    }
  }
  bj::object reply;
  reply["type"] = "result";
  reply["id"] = id;
  if (outcome) {
    reply["value"] = std::move(std::get<bj::value>(*outcome));
  } else {
    reply["error"] = outcome.error().display();
  }
  co_return co_await send_message_line(std::move(link), std::move(reply), true);
}

Task<bool> send_queue_busy_reply(DesktopLinkPtr link, bj::object request) {
  auto id = common::json::as_u64_id(request.if_contains("id"));
  if (!id) {
    log_engine_event("host-request-skipped", "busy-without-id");
    co_return true;
  }
  auto sent = co_await send_invoke_reply(
      std::move(link), *id,
      std::unexpected(CoreError::invalid("The native service is busy. Try this action again shortly.")));
  co_return sent.has_value();
}

bool desktop_link_closed(const DesktopLink& link) { return link.cancel_token.is_cancelled(); }

std::optional<std::string> desktop_link_close_reason(DesktopLink& link) { return *link.close_reason.lock(); }

void close_desktop_link_with_reason(DesktopLink& link, std::string_view reason) {
  {
    auto close_reason = link.close_reason.lock();
    if (!*close_reason && !link.cancel_token.is_cancelled()) *close_reason = std::string(reason);
  }
  close_desktop_link(link);
}

void close_desktop_link(DesktopLink& link) {
  {
    auto close_reason = link.close_reason.lock();
    if (!*close_reason && !link.cancel_token.is_cancelled()) *close_reason = "engine-closed";
  }
  link.cancel_token.cancel();
  std::unordered_map<std::uint64_t, PendingHostRequest> taken;
  taken.swap(*link.pending_requests.lock());
  for (auto& [id, entry] : taken) {
    entry.reply_slot.send(std::unexpected(CoreError::service(kDisconnectedText)));
  }
}

namespace {

bool string_is(const bj::object& message, std::string_view key, std::string_view expected) {
  return common::json::string_member(message, key) == expected;
}

// Window values compare as JSON values; a missing "window" counts as null.
bj::value window_of(const bj::object& notice) {
  if (const bj::value* window = notice.if_contains("window")) return *window;
  return nullptr;
}

}  // namespace

bool is_quit_notice(const bj::object& message) {
  return string_is(message, "type", "app-quit") ||
         (string_is(message, "type", "app-event") && string_is(message, "event", "before-quit"));
}

bool is_window_close_notice(const bj::object& message) {
  return string_is(message, "type", "window-event") && string_is(message, "event", "close");
}

bool is_coalescable_notice(const bj::object& message) {
  return string_is(message, "type", "app-activate") || string_is(message, "type", "screen") ||
         (string_is(message, "type", "window-event") && string_is(message, "event", "bounds"));
}

void store_host_notice(DesktopLink& link, bj::object notice) {
  {
    auto notices = link.notices.lock();
    if (is_quit_notice(notice)) {
      if (!notices->quit) notices->quit = std::move(notice);
    } else {
      bj::value window = window_of(notice);
      bool duplicate = false;
      for (const auto& stored : notices->windows) {
        if (window_of(stored) == window) {
          duplicate = true;
          break;
        }
      }
      if (!duplicate) {
        if (notices->windows.size() >= kMaxWindowNotices) {
          log_engine_event("host-notice-skipped", "too-many-windows");
          return;
        }
        notices->windows.push_back(std::move(notice));
      }
    }
  }
  link.notice_signal.notify_one();
}

std::optional<bj::object> take_host_notice(DesktopLink& link) {
  auto notices = link.notices.lock();
  if (notices->quit) {
    std::optional<bj::object> notice = std::move(notices->quit);
    notices->quit.reset();
    return notice;
  }
  if (notices->windows.empty()) return std::nullopt;
  bj::object notice = std::move(notices->windows.front());
  notices->windows.pop_front();
  return notice;
}

}  // namespace brackmoor::engine
