#include "engine/link/window_events.h"

#include "app-core/core/page_events.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "engine/link/engine_log.h"
#include "engine/link/merged_deltas.h"

#include <boost/json/parse.hpp>

namespace brackmoor::engine {

namespace async = common::async;

namespace {

constexpr std::size_t kChatIdLimit = 200;

CoreError event_queue_full(std::string_view reason) {
  log_engine_event("event-queue-full", reason);
  return CoreError::service(kEventQueueFullText);
}

bj::object event_line(std::string_view window, std::string_view channel, bj::value value) {
  bj::object line;
  line["type"] = "event";
  line["window"] = window;
  line["channel"] = channel;
  line["value"] = std::move(value);
  return line;
}

// The short notice that stands in for a must-deliver event too large for a line.
bj::object replacement_notice(const bj::value& event) {
  const bj::object* object = event.if_object();
  const bj::value* type = object ? object->if_contains("type") : nullptr;
  std::string_view kind = message_type_label(type);
  std::optional<std::string_view> chat_id =
      object ? common::json::string_member(*object, "chatId") : std::nullopt;
  bj::object notice;
  if (chat_id && chat_id->size() <= kChatIdLimit && (kind == "finished" || kind == "compacted")) {
    notice["type"] = core::page_event("run-error");
    notice["chatId"] = *chat_id;
    notice["message"] =
        kind == "finished"
            ? "This response's final update was too large to display, so this chat's view may be out "
              "of date."
            : "The compacted chat was too large to display, so this chat's view may be out of date.";
  } else {
    notice["type"] = core::page_event("service-warning");
    notice["message"] = "An app update was too large to display, so the view may be out of date.";
  }
  notice["refresh"] = "oversized";
  notice["refreshKind"] = kind;
  return notice;
}

// The byte budget of one line; none (nothing taken) when a best-effort line
// finds the shell behind.
Result<std::optional<async::Permit>> take_line_budget(DesktopLink& link, std::size_t size, bool best_effort) {
  auto permits = link.outgoing_budget.try_acquire(size);
  if (!permits) {
    if (best_effort) return std::nullopt;
    permits = link.reserve_budget.try_acquire(size);
    if (!permits) return std::unexpected(event_queue_full("byte-budget"));
  }
  return permits;
}

Result<bool> queue_event_line(DesktopLink& link, std::string bytes, async::Permit permits, bool best_effort) {
  OutgoingFrame frame{std::move(bytes), std::move(permits)};
  if (link.outgoing_queue.try_push(std::move(frame)) != async::TryPushResult::Ok) {
    if (best_effort) return false;
    return std::unexpected(event_queue_full("frame-queue"));
  }
  note_other_frame(link);
  return true;
}

/// A must-deliver delta through the deltas' own frames; none for any other event.
std::optional<Result<bool>> queue_delta(DesktopLink& link, std::string_view window, std::string_view channel,
                                        const bj::value& value) {
  DeltaQueued queued = DeltaQueued::Elsewhere;
  try {
    queued = queue_delta_event(link, window, channel, value);
  } catch (const std::exception& error) {
    return std::unexpected(CoreError::storage(error.what()));
  }
  switch (queued) {
    case DeltaQueued::Queued:
      return true;
    case DeltaQueued::NoBudget:
      return std::unexpected(event_queue_full("byte-budget"));
    case DeltaQueued::NoSlot:
      return std::unexpected(event_queue_full("frame-queue"));
    case DeltaQueued::Elsewhere:
      break;
  }
  return std::nullopt;
}

/// Test builds refuse a page event whose name is not in the table: one
/// emitter that spelled its name itself, or a name a turn forwarded that the
/// table lacks, fails the test that sent it rather than reaching the page
/// unlisted. Other builds send it as it is.
void check_page_event([[maybe_unused]] std::string_view channel, [[maybe_unused]] std::string_view type) {
#ifdef BRACKMOOR_FAULT_INJECTION
  if (channel != kPageEventChannel || core::is_page_event(type)) return;
  log_engine_event("event-not-served", sanitize_log_label(type, 64));
  common::fail_internal("A page event is not in the table of page events.");
#endif
}

void check_page_event([[maybe_unused]] std::string_view channel, [[maybe_unused]] const bj::value& value) {
#ifdef BRACKMOOR_FAULT_INJECTION
  const bj::object* event = value.if_object();
  check_page_event(channel, event ? common::json::text_member(*event, "type") : std::string_view());
#endif
}

}  // namespace

Result<bool> emit_window_event(DesktopLink& link, std::string_view window, std::string_view channel,
                               bj::value value, bool best_effort) {
  if (desktop_link_closed(link)) return std::unexpected(CoreError::service(kDisconnectedText));
  check_page_event(channel, value);
  if (best_effort && link.outgoing_queue.free_slots() < kBestEffortSlotFloor) return false;
  if (!best_effort) {
    if (auto queued = queue_delta(link, window, channel, value)) return *queued;
  }

  bool replaced = false;
  bj::value line(event_line(window, channel, std::move(value)));
  auto size = measure_message_line(line);
  if (!size) {
    if (best_effort) return false;
    const bj::value& original = line.get_object()["value"];
    const bj::object* event = original.if_object();
    const bj::value* type = event ? event->if_contains("type") : nullptr;
    log_engine_event("event-too-large", message_type_label(type));
    line = event_line(window, channel, replacement_notice(original));
    size = measure_message_line(line);
    if (!size) return std::unexpected(size.error());
    replaced = true;
  }

  auto permits = take_line_budget(link, *size, best_effort);
  if (!permits) return std::unexpected(permits.error());
  if (!*permits) return false;

  auto bytes = encode_link_line(link, line, *size);
  if (!bytes) return std::unexpected(bytes.error());
  auto queued = queue_event_line(link, std::move(*bytes), std::move(**permits), best_effort);
  if (!queued || !*queued) return queued;
  return !replaced;
}

namespace {

/// Budget for a line that carries a state view, when there is room for it.
/// Such a line never waits for budget and is never refused for the lack of
/// it: a window's waiting events share one view, which bounds what they hold.
std::optional<async::Permit> try_view_budget(DesktopLink& link, std::size_t size) {
  auto permits = link.outgoing_budget.try_acquire(size);
  if (!permits) permits = link.reserve_budget.try_acquire(size);
  return permits;
}

}  // namespace

Result<bool> emit_written_window_event(DesktopLink& link, std::string_view window, std::string_view channel,
                                       core::WrittenEvent event) {
  if (desktop_link_closed(link)) return std::unexpected(CoreError::service(kDisconnectedText));
  check_page_event(channel, event.type);
  // The line around the written event: the envelope with a null value, the
  // null then giving way to the event's text.
  std::string head;
  common::json::write(head, bj::value(event_line(window, channel, nullptr)));
  head.resize(head.size() - std::string_view("null}").size());
  // No view: the core found it too large for a line already.
  if (!event.view || head.size() + event.head.size() + event.view->size() + event.tail.size() + 2 > kLineLimit) {
    bj::object stand_in;
    stand_in["type"] = event.type;
    if (!event.chat_id.empty()) stand_in["chatId"] = event.chat_id;
    log_engine_event("event-too-large", message_type_label(stand_in.if_contains("type")));
    auto notice = emit_window_event(link, window, channel, replacement_notice(stand_in), false);
    if (!notice) return notice;
    return false;
  }
  head += event.head;
  std::string tail = std::move(event.tail);
  tail += "}\n";

  auto view = std::make_shared<PendingView::Text>();
  view->text = std::move(event.view);
  view->permits = try_view_budget(link, view->text->size());
  std::optional<async::Permit> permits = try_view_budget(link, head.size() + tail.size());

  std::string key(window);
  key += '\n';
  key += channel;
  auto pending = link.pending_views.lock();
  std::shared_ptr<PendingView> shared = (*pending)[key].lock();
  if (!shared) {
    shared = std::make_shared<PendingView>();
    (*pending)[key] = shared;
  }
  *shared->current.lock() = std::move(view);
  OutgoingFrame frame{std::move(head), permits ? std::move(*permits) : async::Permit{}, std::move(shared),
                      std::move(tail)};
  if (link.outgoing_queue.try_push(std::move(frame)) != async::TryPushResult::Ok) {
    return std::unexpected(event_queue_full("frame-queue"));
  }
  note_other_frame(link);
  return true;
}

std::shared_ptr<std::string> view_room(const DesktopLinkPtr& link) {
  std::weak_ptr<DesktopLink> weak = link;
  return std::shared_ptr<std::string>(new std::string(link->outgoing_buffers.take()), [weak](std::string* room) {
    // The room goes back to the link for the next large line.
    if (auto owner = weak.lock()) recycle_frame_buffer(*owner, std::move(*room));
    delete room;
  });
}

void WindowEventEmitter::emit(bj::value value) const {
  if (hooks_.is_app_locked && hooks_.is_app_locked()) {
    const bj::object* event = value.if_object();
    if (!event || common::json::string_member(*event, "type") != core::page_event("app-lock")) return;
  }
  if (hooks_.forward_questions_to_pets) hooks_.forward_questions_to_pets(value);
  auto emitted = emit_window_event(*link_, "main", kPageEventChannel, std::move(value), false);
  // A view that missed a must-deliver event cannot be trusted, so the link
  // closes; the distinct reason keeps this apart from a normal end in the log.
  if (!emitted) close_desktop_link_with_reason(*link_, "event-queue-full");
}

std::shared_ptr<std::string> WindowEventEmitter::view_room() const { return engine::view_room(link_); }

void WindowEventEmitter::emit_written(core::WrittenEvent event) const {
  // Written events carry the state view: never an "app-lock" event.
  if (hooks_.is_app_locked && hooks_.is_app_locked()) return;
  if (hooks_.forward_questions_to_pets) {
    // The pets read the event's own members, never its view: the event is
    // read without it, which keeps the reading small.
    boost::system::error_code error;
    bj::value members = bj::parse(event.head + "null" + event.tail, error);
    if (!error) hooks_.forward_questions_to_pets(members);
  }
  auto emitted = emit_written_window_event(*link_, "main", kPageEventChannel, std::move(event));
  if (!emitted) close_desktop_link_with_reason(*link_, "event-queue-full");
}

void BestEffortEventSender::send(bj::value value) const {
  if (hooks_.is_app_locked && hooks_.is_app_locked()) return;
  (void)emit_window_event(*link_, "main", kPageEventChannel, std::move(value), true);
}

}  // namespace brackmoor::engine
