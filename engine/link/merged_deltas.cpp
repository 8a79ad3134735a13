#include "engine/link/merged_deltas.h"

#include "common/json/json.h"

#include <algorithm>

namespace brackmoor::engine {

namespace async = common::async;

namespace {

/// Entries kept before the first sweep of those whose frames were written.
constexpr std::size_t kFirstSweep = 64;

bool is_delta_kind(std::string_view type) { return type == "delta" || type == "thinking"; }

/// The event's line in three parts, as views into the text they were
/// written in: up to its text, the text escaped, and the rest.
struct DeltaLine {
  std::string_view head;
  std::string_view escaped;
  std::string_view tail;
  std::size_t size() const { return head.size() + escaped.size() + tail.size(); }
};

/// A line's text beyond this is not kept in the thread's buffer after use.
constexpr std::size_t kScratchKeptBytes = 64 * 1024;

/// Writes the line member by member as the line's encoder writes it into
/// `text` (replacing it), so the parts joined are the line byte for byte.
DeltaLine split_line(std::string& text, std::string_view window, std::string_view channel,
                     const bj::object& event) {
  text.assign(R"({"type":"event","window":)");
  common::json::write_string(text, window);
  text += R"(,"channel":)";
  common::json::write_string(text, channel);
  text += R"(,"value":{)";
  std::size_t text_start = std::string::npos;
  std::size_t text_end = std::string::npos;
  bool first = true;
  for (const bj::key_value_pair& member : event) {
    if (!first) text += ',';
    first = false;
    if (text_start == std::string::npos && member.key() == "delta") {
      text += R"("delta":)";
      text_start = text.size() + 1;
      common::json::write_string(text, member.value().get_string());
      text_end = text.size() - 1;
      continue;
    }
    common::json::write_string(text, member.key());
    text += ':';
    common::json::write(text, member.value());
  }
  text += "}}\n";
  const std::string_view whole(text);
  return DeltaLine{.head = whole.substr(0, text_start),
                   .escaped = whole.substr(text_start, text_end - text_start),
                   .tail = whole.substr(text_end)};
}

/// The message's key among the waiting deltas, made in `key`: window,
/// channel, chat and message, each after its length.
void message_key(std::string& key, std::initializer_list<std::string_view> pieces) {
  key.clear();
  for (std::string_view piece : pieces) {
    key += std::to_string(piece.size());
    key += ':';
    key += piece;
  }
}

std::optional<async::Permit> take_budget(DesktopLink& link, std::size_t size) {
  auto permits = link.outgoing_budget.try_acquire(size);
  if (!permits) permits = link.reserve_budget.try_acquire(size);
  return permits;
}

/// Drops the entries whose frames were written, once there are many.
void sweep_written(DesktopLink::WaitingDeltas& deltas) {
  if (deltas.by_message.size() < deltas.sweep_at) return;
  std::erase_if(deltas.by_message, [](const auto& entry) { return entry.second.delta.expired(); });
  deltas.sweep_at = std::max(kFirstSweep, 2 * deltas.by_message.size());
}

/// Joins the line's text to the waiting frame's; none when it may not.
std::optional<DeltaQueued> join_waiting(DesktopLink& link, const DesktopLink::WaitingDeltas::Entry& entry,
                                        const DeltaLine& line) {
  if (!link.writer_waiting.load() || entry.other_frames != link.other_frames.load()) return std::nullopt;
  std::shared_ptr<PendingDelta> waiting = entry.delta.lock();
  if (!waiting || waiting->head != line.head || waiting->tail != line.tail) return std::nullopt;
  auto text = waiting->text.lock();
  if (text->sealed || line.size() + text->escaped.size() > kLineLimit) return std::nullopt;
  auto permits = take_budget(link, line.escaped.size());
  if (!permits) return DeltaQueued::NoBudget;
  if (!text->permits[0].absorb(std::move(*permits))) text->permits[1].absorb(std::move(*permits));
  text->escaped += line.escaped;
  return DeltaQueued::Queued;
}

/// Queues the line: joined to its message's waiting frame, or as a frame of
/// its own.
DeltaQueued queue_line(DesktopLink& link, const std::string& key, const DeltaLine& line) {
  auto deltas = link.waiting_deltas.lock();
  sweep_written(*deltas);
  const auto found = deltas->by_message.find(key);
  if (found != deltas->by_message.end()) {
    if (auto joined = join_waiting(link, found->second, line)) return *joined;
  }
  auto permits = take_budget(link, line.size());
  if (!permits) return DeltaQueued::NoBudget;
  // Read before the frame is queued: a frame queued in between keeps later
  // deltas out of this one.
  const std::uint64_t others = link.other_frames.load();
  auto pending = std::make_shared<PendingDelta>(std::string(line.head), std::string(line.tail));
  pending->text.lock()->escaped = std::string(line.escaped);
  OutgoingFrame frame{{}, std::move(*permits), nullptr, {}, pending};
  if (link.outgoing_queue.try_push(std::move(frame)) != async::TryPushResult::Ok) return DeltaQueued::NoSlot;
  DesktopLink::WaitingDeltas::Entry& entry =
      found != deltas->by_message.end() ? found->second : deltas->by_message[key];
  entry = {pending, others};
  return DeltaQueued::Queued;
}

}  // namespace

DeltaQueued queue_delta_event(DesktopLink& link, std::string_view window, std::string_view channel,
                              const bj::value& value) {
  const bj::object* event = value.if_object();
  if (!event) return DeltaQueued::Elsewhere;
  const auto type = common::json::string_member(*event, "type");
  const bj::value* delta = event->if_contains("delta");
  const auto chat = common::json::string_member(*event, "chatId");
  const auto message = common::json::string_member(*event, "messageId");
  if (!type || !is_delta_kind(*type) || !delta || !delta->is_string() || !chat || !message) {
    return DeltaQueued::Elsewhere;
  }
  // Written into the thread's own buffers: a delta that joins its waiting
  // frame allocates nothing.
  thread_local std::string text;
  thread_local std::string key;
  const DeltaLine line = split_line(text, window, channel, *event);
  DeltaQueued queued = DeltaQueued::Elsewhere;
  if (line.size() <= kLineLimit) {
    message_key(key, {window, channel, *chat, *message});
    queued = queue_line(link, key, line);
  }
  if (text.capacity() > kScratchKeptBytes) std::string().swap(text);
  return queued;
}

}  // namespace brackmoor::engine
