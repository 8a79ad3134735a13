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

/// Whether two members' values are written alike: strings, booleans and
/// nulls compared as they are, anything else by its written text (a
/// negative zero equals zero, but is not written as it).
bool written_alike(const bj::value& a, const bj::value& b) {
  if (a.is_string() && b.is_string()) return a.get_string() == b.get_string();
  if ((a.is_bool() || a.is_null()) && (b.is_bool() || b.is_null())) return a == b;
  return common::json::to_string(a) == common::json::to_string(b);
}

/// The event with its text left empty, in place.
bj::object line_around(const bj::object& event) {
  bj::object around = event;
  around["delta"] = "";
  return around;
}

/// Whether `event` makes the same line around its text as the event
/// `around` came from: the same members in the same order, each written
/// alike but the text.
bool same_line_around(const bj::object& around, const bj::object& event) {
  if (around.size() != event.size()) return false;
  const bj::key_value_pair* theirs = around.begin();
  for (const bj::key_value_pair& member : event) {
    if (member.key() != theirs->key()) return false;
    if (member.key() != "delta" && !written_alike(member.value(), theirs->value())) return false;
    ++theirs;
  }
  return true;
}

/// A scratch text of the calling thread for the escaped texts that join a
/// waiting frame; one that grew past this is let go after use.
constexpr std::size_t kScratchKeptBytes = 64 * 1024;

/// Joins the event's text to the waiting frame's; none when it may not. The
/// line around the text is not written again: it is the waiting frame's.
std::optional<DeltaQueued> join_waiting(DesktopLink& link, const DesktopLink::WaitingDeltas::Entry& entry,
                                        const bj::object& event, std::string_view text) {
  if (!link.writer_waiting.load() || entry.other_frames != link.other_frames.load()) return std::nullopt;
  std::shared_ptr<PendingDelta> waiting = entry.delta.lock();
  if (!waiting || !same_line_around(waiting->around, event)) return std::nullopt;
  thread_local std::string scratch;
  scratch.clear();
  common::json::write_string(scratch, text);
  const std::string_view escaped = std::string_view(scratch).substr(1, scratch.size() - 2);
  std::optional<DeltaQueued> joined;
  {
    auto joined_text = waiting->text.lock();
    const std::size_t line = waiting->head.size() + escaped.size() + waiting->tail.size();
    if (!joined_text->sealed && line + joined_text->escaped.size() <= kLineLimit) {
      if (auto permits = take_budget(link, escaped.size())) {
        if (!joined_text->permits[0].absorb(std::move(*permits))) joined_text->permits[1].absorb(std::move(*permits));
        joined_text->escaped += escaped;
        joined = DeltaQueued::Queued;
      } else {
        joined = DeltaQueued::NoBudget;
      }
    }
  }
  if (scratch.capacity() > kScratchKeptBytes) std::string().swap(scratch);
  return joined;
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
  auto deltas = link.waiting_deltas.lock();
  sweep_written(*deltas);
  thread_local std::string key;
  message_key(key, {window, channel, *chat, *message});
  const auto found = deltas->by_message.find(key);
  if (found != deltas->by_message.end()) {
    if (auto joined = join_waiting(link, found->second, *event, delta->get_string())) return *joined;
  }

  DeltaLine line = split_line(window, channel, *event);
  if (line.size() > kLineLimit) return DeltaQueued::Elsewhere;
  auto permits = take_budget(link, line.size());
  if (!permits) return DeltaQueued::NoBudget;
  // Read before the frame is queued: a frame queued in between keeps later
  // deltas out of this one.
  const std::uint64_t others = link.other_frames.load();
  auto pending = std::make_shared<PendingDelta>(std::move(line.head), std::move(line.tail), line_around(*event));
  pending->text.lock()->escaped = std::move(line.escaped);
  OutgoingFrame frame{{}, std::move(*permits), nullptr, {}, pending};
  if (link.outgoing_queue.try_push(std::move(frame)) != async::TryPushResult::Ok) return DeltaQueued::NoSlot;
  DesktopLink::WaitingDeltas::Entry& entry =
      found != deltas->by_message.end() ? found->second : deltas->by_message[key];
  entry = {pending, others};
  return DeltaQueued::Queued;
}

}  // namespace brackmoor::engine
