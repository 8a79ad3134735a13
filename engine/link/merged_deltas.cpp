#include "engine/link/merged_deltas.h"

#include "common/json/json.h"

#include <algorithm>

namespace brackmoor::engine {

namespace async = common::async;

namespace {

/// Entries kept before the first sweep of those whose frames were written.
constexpr std::size_t kFirstSweep = 64;

bool is_delta_kind(std::string_view type) { return type == "delta" || type == "thinking"; }

/// The event's line in three parts: up to its text, the text escaped, and the rest.
struct DeltaLine {
  std::string head;
  std::string escaped;
  std::string tail;
  std::size_t size() const { return head.size() + escaped.size() + tail.size(); }
};

/// Written member by member as the line's encoder writes it, so the parts
/// joined are the line byte for byte.
DeltaLine split_line(std::string_view window, std::string_view channel, const bj::object& event) {
  DeltaLine line;
  line.head = R"({"type":"event","window":)";
  common::json::write_string(line.head, window);
  line.head += R"(,"channel":)";
  common::json::write_string(line.head, channel);
  line.head += R"(,"value":{)";
  std::string* part = &line.head;
  bool first = true;
  for (const bj::key_value_pair& member : event) {
    if (!first) *part += ',';
    first = false;
    if (part == &line.head && member.key() == "delta") {
      line.head += R"("delta":")";
      common::json::write_string(line.escaped, member.value().get_string());
      line.escaped.pop_back();
      line.escaped.erase(0, 1);
      part = &line.tail;
      line.tail += '"';
      continue;
    }
    common::json::write_string(*part, member.key());
    *part += ':';
    common::json::write(*part, member.value());
  }
  line.tail += "}}\n";
  return line;
}

/// The message's key among the waiting deltas: window, channel, chat and
/// message, each after its length.
std::string message_key(std::initializer_list<std::string_view> pieces) {
  std::string key;
  for (std::string_view piece : pieces) {
    key += std::to_string(piece.size());
    key += ':';
    key += piece;
  }
  return key;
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
                                        DeltaLine& line) {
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
  DeltaLine line = split_line(window, channel, *event);
  if (line.size() > kLineLimit) return DeltaQueued::Elsewhere;

  auto deltas = link.waiting_deltas.lock();
  sweep_written(*deltas);
  DesktopLink::WaitingDeltas::Entry& entry = deltas->by_message[message_key({window, channel, *chat, *message})];
  if (auto joined = join_waiting(link, entry, line)) return *joined;

  auto permits = take_budget(link, line.size());
  if (!permits) return DeltaQueued::NoBudget;
  // Read before the frame is queued: a frame queued in between keeps later
  // deltas out of this one.
  const std::uint64_t others = link.other_frames.load();
  auto pending = std::make_shared<PendingDelta>(std::move(line.head), std::move(line.tail));
  pending->text.lock()->escaped = std::move(line.escaped);
  OutgoingFrame frame{{}, std::move(*permits), nullptr, {}, pending};
  if (link.outgoing_queue.try_push(std::move(frame)) != async::TryPushResult::Ok) return DeltaQueued::NoSlot;
  entry = {pending, others};
  return DeltaQueued::Queued;
}

}  // namespace brackmoor::engine
