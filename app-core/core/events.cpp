/*
 * Brings the core's events to the window in one order and books the usage they report. Events join
 * the lane in core.event_lane; send_ready_events delivers from its head, one at a time, and stops
 * at a state event whose view is still being written. A "usage-record" event does not enter the
 * lane: record_usage_event spawns a counted task that stores it through the host and emits the new
 * totals and summary as events. settle_usage_recordings waits for that count to reach zero.
 */
#include "app-core/core/events.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/window_event_sink.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"

#include <variant>

namespace brackmoor::core {

namespace {

std::string text_member(const bj::object& object, std::string_view key) {
  return std::string(common::json::text_member(object, key));
}

// Tells a member that is empty text from one that is absent or of another type, which text_member
// alone cannot.
bool is_text(const bj::object& object, std::string_view key) {
  return common::json::string_member(object, key).has_value();
}

bool is_true(const bj::value* value) { return value && value->is_bool() && value->get_bool(); }

// JSON numbers arrive as any of three kinds (3 as an integer, 3.5 as a double), so all are read as
// double; anything else counts as zero.
double number_or_zero(const bj::value* value) {
  if (!value) return 0;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return 0;
}

bool is_number(const bj::value& value) { return value.is_double() || value.is_int64() || value.is_uint64(); }

// Both buckets start with zero requests; the "monetary" part is absent until add_cost first needs
// it.
bj::object initial_totals() {
  return bj::object{{"reported", bj::object{{"requests", 0}}}, {"estimated", bj::object{{"requests", 0}}}};
}

/// Totals edited outside the app may have any shape; the parts the update
/// writes are made objects (or an array for "sources") first.
bj::object& object_member(bj::object& parent, std::string_view key) {
  // Indexing inserts a null for a missing key, so absent and misshapen members take the same path
  // and become an empty object. The returned reference points into the parent and lasts only until
  // the parent next grows.
  auto& member = parent[key];
  if (!member.is_object()) member = bj::object();
  return member.get_object();
}

const bj::value& member_or_null(const bj::object& object, std::string_view key) {
  // Static, so the reference returned for a missing member stays valid.
  static const bj::value null;
  const auto* value = object.if_contains(key);
  return value ? *value : null;
}

// Adds one priced request to the totals. A cost in another currency, without a number or below
// zero changes nothing.
void add_cost(bj::object& totals, const bj::object& monetary) {
  const auto* currency = monetary.if_contains("currency");
  const auto* amount = monetary.if_contains("amountUsd");
  if (!currency || !currency->is_string() || currency->get_string() != "USD") return;
  if (!amount || !is_number(*amount)) return;
  if (amount->is_int64() && amount->get_int64() < 0) return;
  // Written as a negated comparison so that NaN, which compares false with everything, is turned
  // away as well.
  if (amount->is_double() && !(amount->get_double() >= 0)) return;

  if (!totals.if_contains("monetary") || !totals["monetary"].is_object()) {
    totals["monetary"] = bj::object{{"reportedUsd", 0}, {"estimatedUsd", 0}, {"pricedRequests", 0}, {"sources", bj::array()}};
  }
  auto& money = totals["monetary"].get_object();
  const bool estimated = is_true(monetary.if_contains("estimated"));
  const char* bucket = estimated ? "estimatedUsd" : "reportedUsd";
  // With reportedUsd at 0.5, a reported cost of 0.25 makes it 0.75, raises pricedRequests by one
  // and leaves estimatedUsd alone.
  money[bucket] = number_or_zero(money.if_contains(bucket)) + number_or_zero(amount);
  // Adding 0.0 for a reported cost still creates the member, so it is present after the first
  // priced request of either kind.
  money["rateEstimateRequests"] = number_or_zero(money.if_contains("rateEstimateRequests")) + (estimated ? 1.0 : 0.0);
  money["pricedRequests"] = number_or_zero(money.if_contains("pricedRequests")) + 1.0;

  bj::object source;
  source["url"] = member_or_null(monetary, "source");
  source["asOf"] = member_or_null(monetary, "asOf");
  source["estimated"] = member_or_null(monetary, "estimated");
  auto& sources_member = money["sources"];
  if (!sources_member.is_array()) sources_member = bj::array();
  auto& sources = sources_member.get_array();
  for (const auto& entry : sources) {
    const bj::object* known = entry.if_object();
    if (!known) continue;
    // A price source is listed once per url and date; "estimated" is not compared. Absent members
    // were stored as null, so two sources lacking the same member still match.
    if (member_or_null(*known, "url") == source["url"] && member_or_null(*known, "asOf") == source["asOf"]) return;
  }
  sources.emplace_back(std::move(source));
}

/// Adds one ledger result to the message's totals; the totals after it.
std::optional<bj::value> add_to_totals(WorkspaceState& workspace, std::string_view chat_id,
                                       std::string_view message_id, const bj::object& ledger,
                                       const bj::object& event) {
  // A chat or message that has gone gives no totals, and the caller then sends no "response-usage"
  // event.
  Chat* chat = find_chat(workspace, chat_id);
  if (!chat) return std::nullopt;
  Message* message = nullptr;
  for (auto& candidate : chat->messages) {
    if (candidate.id == message_id) {
      message = &candidate;
      break;
    }
  }
  if (!message) return std::nullopt;
  if (!message->usage_totals || !message->usage_totals->is_object()) message->usage_totals = initial_totals();
  auto& totals = message->usage_totals->get_object();

  // This reference points into the totals, and add_cost may insert a member there and move the
  // others, so the bucket is not used after that call.
  auto& bucket = object_member(totals, is_true(ledger.if_contains("estimated")) ? "estimated" : "reported");
  bucket["requests"] = number_or_zero(bucket.if_contains("requests")) + 1.0;
  // at() throws when "usage" is missing; record_usage checks that it is an object before coming
  // here.
  for (const auto& [name, value] : ledger.at("usage").get_object()) {
    // Each ledger result counts as one request whatever its own "requests" says: {"requests": 3,
    // "tokens": 10} adds 1 to requests and 10 to tokens.
    if (name == "requests" || !is_number(value)) continue;
    bucket[name] = number_or_zero(bucket.if_contains(name)) + number_or_zero(&value);
  }
  if (const auto* monetary = event.if_contains("monetary"); monetary && monetary->is_object()) {
    add_cost(totals, monetary->get_object());
  }
  return bj::value(totals);
}

std::optional<bj::value> update_totals(AppCore& core, std::string_view chat_id, std::string_view message_id,
                                       const bj::object& ledger, const bj::object& event) {
  // Reading and adding happen in one workspace step, so two recordings for the same message cannot
  // overwrite each other's sums.
  return with_workspace(core, [&](WorkspaceState& workspace) {
    return add_to_totals(workspace, chat_id, message_id, ledger, event);
  });
}

void set_member(bj::object& object, std::string_view key, bj::value value) {
  if (auto* existing = object.if_contains(key)) {
    *existing = std::move(value);
  } else {
    object[key] = std::move(value);
  }
}

/// Counts one recording down when it ends, however it ends.
struct UsageRecordingCount {
  AppCore& core;
  ~UsageRecordingCount() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last recording
    // and the waiters are woken.
    if (core.usage_recordings.fetch_sub(1) == 1) core.usage_settled.notify_all();
  }
};

Task<void> usage_recording_task(std::shared_ptr<AppCore> core, bj::object record, std::string chat_id,
                                std::string message_id, bj::object event) {
  // Declared before everything else in the body, so it is destroyed last: the count drops only
  // after a storage error has been emitted.
  const UsageRecordingCount counted{*core};
  Status recorded = co_await record_usage(core, std::move(record), std::move(chat_id), std::move(message_id),
                                          std::move(event));
  if (!recorded) {
    bj::object failure;
    failure["type"] = page_event("storage-error");
    failure["message"] = kUsageNotSavedPrefix + common::fmt_core_error(recorded.error());
    emit_core_event(*core, std::move(failure));
  }
}

}  // namespace

/// One event in the core's order: a tree, or a written event whose view may
/// still be on the blocking pool. `ready` and `dropped` change only under
/// the lane's lock.
struct LaneEvent {
  std::variant<bj::value, WrittenEvent> event;
  bool ready = false;
  /// Its view's writing went away (the engine stopping): nothing is sent.
  bool dropped = false;
  /// Handed to the window or dropped.
  bool sent = false;
  // Raised after `sent` is set and with the lane's lock let go, so a woken waiter can take the
  // lock and see it.
  common::async::Notifier sent_signal{};
};

namespace {

/// Tells the waiters of dropped events, once the lane's lock is let go.
struct DroppedEvents {
  AppCore& core;
  std::vector<std::shared_ptr<LaneEvent>>& events;
  ~DroppedEvents() {
    if (events.empty()) return;
    {
      auto lane = core.event_lane.lock();
      for (const auto& event : events) event->sent = true;
    }
    for (const auto& event : events) event->sent_signal.notify_all();
  }
};

/// Sends the ready events at the lane's head, in order, unless another
/// sender is at it; the lane's lock is let go for each send, so an event
/// that a send emits in turn queues behind.
void send_ready_events(AppCore& core) {
  for (;;) {
    std::shared_ptr<LaneEvent> next;
    std::vector<std::shared_ptr<LaneEvent>> dropped;
    // Declared after the list it refers to, so its destructor still finds the list. On each return
    // below the inner block's lock is released first, which it needs, as it takes that lock
    // itself.
    const DroppedEvents told{core, dropped};
    {
      auto lane = core.event_lane.lock();
      // The sender at work looks at the lane again after each delivery, so it picks up what was
      // queued in the meantime.
      if (lane->sending) return;
      while (!lane->waiting.empty() && lane->waiting.front()->dropped) {
        dropped.push_back(std::move(lane->waiting.front()));
        lane->waiting.pop_front();
      }
      // A head that is not ready holds back everything behind it: with A still being written and B
      // ready, nothing goes out until A settles, and then A goes before B.
      if (lane->waiting.empty() || !lane->waiting.front()->ready) return;
      next = std::move(lane->waiting.front());
      lane->waiting.pop_front();
      // Set in the same hold that takes the event off the lane, so no second sender can overtake
      // this delivery.
      lane->sending = true;
    }
    struct SendingMark {
      AppCore& core;
      LaneEvent& event;
      // Runs at the end of each round and also when a delivery throws, so the lane is never left
      // marked as sending.
      ~SendingMark() {
        {
          auto lane = core.event_lane.lock();
          lane->sending = false;
          event.sent = true;
        }
        event.sent_signal.notify_all();
      }
    } const mark{core, *next};
    if (auto* tree = std::get_if<bj::value>(&next->event)) {
      core.events->deliver(std::move(*tree));
    } else {
      core.events->deliver_written(std::move(std::get<WrittenEvent>(next->event)));
    }
  }
}

void queue_event(AppCore& core, std::shared_ptr<LaneEvent> event) {
  // The lock is a temporary that ends with this statement; send_ready_events takes it again.
  core.event_lane.lock()->waiting.push_back(std::move(event));
  send_ready_events(core);
}

/// Marks an event ready (or dropped) and sends what is ready.
void settle_event(AppCore& core, LaneEvent& event, bool dropped) {
  {
    auto lane = core.event_lane.lock();
    event.ready = true;
    // Dropped events are taken off the head before readiness is looked at, so one of them never
    // reaches the window.
    event.dropped = dropped;
  }
  send_ready_events(core);
}

/// Drops the event when its task ends before its view is written, also a
/// task that never started: it is a parameter of the task, gone with it.
class LaneEventHold {
 public:
  LaneEventHold(std::shared_ptr<AppCore> core, std::shared_ptr<LaneEvent> event)
      : core_(std::move(core)), event_(std::move(event)) {}
  // Moving leaves the source without an event, and its destructor then does nothing; this is what
  // lets the hold travel into the task.
  LaneEventHold(LaneEventHold&&) noexcept = default;
  LaneEventHold& operator=(LaneEventHold&&) = delete;
  ~LaneEventHold() {
    if (!event_) return;
    // An exception leaving a destructor would end the program.
    try {
      settle_event(*core_, *event_, true);
    } catch (...) {
      // A broken lane lock leaves no order to keep.
    }
  }
  /// Sends the event with its view, and the ready ones behind it.
  void settle(std::shared_ptr<const std::string> view) {
    // Taken out of the member first, so the destructor that follows does not drop an event that
    // was settled.
    std::shared_ptr<LaneEvent> event = std::move(event_);
    // The view is in place before the event is marked ready under the lock, so a sender does not
    // meet it half filled.
    std::get<WrittenEvent>(event->event).view = std::move(view);
    settle_event(*core_, *event, false);
  }

 private:
  std::shared_ptr<AppCore> core_;
  std::shared_ptr<LaneEvent> event_;
};

Task<void> send_when_written(std::shared_ptr<AppCore> core, LaneEventHold hold, EventViewStart start) {
  // The hold keeps its own share of the core, so moving this one into the await is fine. If the
  // await ends by an exception, the hold drops the event and the lane moves on.
  std::shared_ptr<const std::string> view = co_await event_state_view_written(std::move(core), std::move(start));
  hold.settle(std::move(view));
}

}  // namespace

// Entry for events given as a tree: routes usage records aside, applies the lock and queues the
// rest as ready.
void emit_core_event(AppCore& core, bj::value event) {
  const bj::object* object = event.if_object();
  const bj::value* type = object ? object->if_contains("type") : nullptr;
  const bool typed = type && type->is_string();
  // Checked before the lock, so usage reported while the app is locked is still recorded.
  if (typed && type->get_string() == "usage-record") {
    record_usage_event(core, std::move(event.get_object()));
    return;
  }
  const bool locked = app_is_locked(core);
  // While locked only "app-lock" gets out; an event without a text type is held to the same rule
  // and dropped.
  if (locked && !(typed && type->get_string() == "app-lock")) return;
  if (!core.events) return;
  // Behind any state event whose view is still being written.
  auto queued = std::make_shared<LaneEvent>();
  queued->event = std::move(event);
  queued->ready = true;
  queue_event(core, std::move(queued));
}

common::async::OneShotReceiver<std::shared_ptr<const std::string>> hold_state_view(AppCore& core) {
  // While locked or without a sink no view is written: the returned receiver's sender is already
  // gone, so nothing will arrive through it.
  if (app_is_locked(core) || !core.events) return common::async::make_oneshot<std::shared_ptr<const std::string>>().second;
  return spawn_core_result(core, written_event_state_view(core.shared_from_this()));
}

namespace {

/// Queues a state event; none while the app is locked.
std::shared_ptr<LaneEvent> queue_state_event(AppCore& core, bj::object event, bj::object after) {
  // The null return tells send_state_event that there is nothing to wait for.
  if (app_is_locked(core) || !core.events) return nullptr;
  WrittenEvent written;
  // Type and chat id are read before the event is moved into the writer.
  written.type = text_member(event, "type");
  written.chat_id = text_member(event, "chatId");
  // The object is written as text and opened up again to take the state: {"type":"x"} with an
  // `after` of {"n":1} gives the head {"type":"x","state": and the tail ,"n":1}. An empty event
  // leaves just the opening brace, and a comma after it would break the JSON.
  const bool first_member = event.empty();
  common::json::write(written.head, bj::value(std::move(event)));
  written.head.pop_back();
  if (!first_member) written.head.push_back(',');
  written.head += "\"state\":";
  // Without this case an empty `after` would turn into ",}".
  if (after.empty()) {
    written.tail = "}";
  } else {
    common::json::write(written.tail, bj::value(std::move(after)));
    // Its opening brace becomes the comma that joins it to the state; its closing brace ends the
    // whole event.
    written.tail.front() = ',';
  }
  // The view is of the workspace as it stands now; when it must be written,
  // that happens on the blocking pool and the events after this one wait.
  // The event joins the lane in the hold that took its view, so two events
  // go out in the order of the states they show.
  auto queued = std::make_shared<LaneEvent>();
  EventViewStart start =
      start_event_state_view(core, [&](bool answered, const std::shared_ptr<const std::string>& text) {
        if (answered) written.view = text;
        queued->event = std::move(written);
        queued->ready = answered;
        // The lane's lock is taken inside the hold that took the view, so code holding the lane's
        // lock must not enter that hold, or the two could block each other.
        core.event_lane.lock()->waiting.push_back(queued);
      });
  // Called after that hold has ended, since a delivery may run other code; it does nothing when
  // this event still waits for its view at the head.
  send_ready_events(core);
  if (!start.answered) {
    std::shared_ptr<AppCore> owner = core.shared_from_this();
    // Built before the task is spawned, so an event whose task never runs is still dropped and
    // does not block the lane.
    LaneEventHold hold(owner, queued);
    spawn_core_task(core, send_when_written(std::move(owner), std::move(hold), std::move(start)));
  }
  return queued;
}

}  // namespace

void emit_state_event(AppCore& core, bj::object event, bj::object after) {
  (void)queue_state_event(core, std::move(event), std::move(after));
}

// Queues the event and returns once it was delivered or dropped, or at once when nothing was
// queued.
Task<void> send_state_event(std::shared_ptr<AppCore> core, bj::object event, bj::object after) {
  std::shared_ptr<LaneEvent> queued = queue_state_event(*core, std::move(event), std::move(after));
  if (!queued) co_return;
  for (;;) {
    // Read before `sent` is checked: a signal between the check and the wait has moved the
    // generation on, so the wait does not miss it.
    const std::uint64_t seen = queued->sent_signal.generation();
    // The lambda ends the lane's lock before the await.
    const bool sent = [&] {
      auto lane = core->event_lane.lock();
      return queued->sent;
    }();
    if (sent) co_return;
    co_await queued->sent_signal.wait_since(seen);
  }
}

std::string WrittenEvent::text() const {
  std::string whole = head;
  if (view) whole += *view;
  whole += tail;
  return whole;
}

void WindowEventSink::deliver_written(WrittenEvent event) {
  auto tree = common::json::parse(event.text());
  // A text that does not parse is not delivered.
  if (tree) deliver(std::move(*tree));
}

// Works out which project the usage belongs to, completes the record and spawns the task that
// stores it.
void record_usage_event(AppCore& core, bj::object event) {
  const std::string chat_id = text_member(event, "chatId");
  const std::string message_id = text_member(event, "messageId");
  struct UsageProject {
    std::string id;
    std::string name;
  };
  const UsageProject project = read_workspace(core, [&](const WorkspaceState& workspace) {
    UsageProject named;
    // The event's own project id wins, even as empty text; only without one is the chat's project
    // used.
    if (is_text(event, "projectId")) {
      named.id = text_member(event, "projectId");
    } else if (const Chat* chat = find_chat(workspace, chat_id)) {
      named.id = chat->project_id;
    }
    // The workspace's name for the project wins over the one in the event, which serves only for a
    // project the workspace does not know.
    if (const Project* known = find_project(workspace, named.id)) {
      named.name = known->name;
    } else {
      named.name = text_member(event, "projectName");
    }
    return named;
  });
  // A copy, because the unchanged event goes along too: its "monetary" part is needed for the
  // totals later.
  bj::object record = event;
  set_member(record, "projectId", bj::string(project.id));
  set_member(record, "projectName", bj::string(project.name));
  // Counted before the task is spawned, so a settle that begins right afterwards already waits for
  // it.
  core.usage_recordings.fetch_add(1);
  spawn_core_task(core, usage_recording_task(core.shared_from_this(), std::move(record), chat_id, message_id,
                                             std::move(event)));
}

// Stores the record in the host's ledger first, then adds it to the message's totals, then sends
// the refreshed summary of all projects. The summary goes out even when the totals were left
// alone.
Task<Status> record_usage(std::shared_ptr<AppCore> core, bj::object record, std::string chat_id,
                          std::string message_id, bj::object event) {
  if (!core->host) co_return std::unexpected(CoreError::service(kCoreUnavailableText));
  UsageLedgerHost& host = core->host->role<UsageLedgerHost>();
  auto stored = co_await host.record_usage(std::move(record));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored && (*stored)->is_object()) {
    const bj::object& ledger = (*stored)->get_object();
    const auto* usage = ledger.if_contains("usage");
    // Usage that the ledger did not mark as recorded is not added to the message, so the totals do
    // not run ahead of the ledger.
    if (is_true(ledger.if_contains("recorded")) && usage && usage->is_object()) {
      if (auto totals = update_totals(*core, chat_id, message_id, ledger, event)) {
        bj::object response;
        response["type"] = page_event("response-usage");
        response["chatId"] = chat_id;
        response["messageId"] = message_id;
        response["totals"] = std::move(*totals);
        emit_core_event(*core, std::move(response));
      }
    }
  }
  // The projects are copied so the host is not called while the workspace is held.
  std::vector<Project> projects = read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.projects; });
  auto summary = host.project_usage_summaries(projects);
  // A failure here undoes nothing: the ledger entry and the message's totals stay.
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  bj::object updated;
  updated["type"] = page_event("usage-updated");
  updated["summary"] = std::move(*summary);
  emit_core_event(*core, std::move(updated));
  co_return Status{};
}

// Waits until no recording is under way, but no longer than `bound`. The return does not say which
// of the two happened.
Task<void> settle_usage_recordings(AppCore& core, std::chrono::steady_clock::duration bound) {
  // Fixed once, so wakes that find recordings still running do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Read before the count: the last recording's wake in between is not lost.
    const std::uint64_t seen = core.usage_settled.generation();
    if (core.usage_recordings.load() == 0) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    if (!co_await common::async::with_timeout(core.usage_settled.wait_since(seen), deadline - now)) co_return;
  }
}

// Lets only usage records through; other events of a summary run are dropped here.
void SummarySink::emit_event(bj::value event) {
  bj::object* object = event.if_object();
  if (!object || text_member(*object, "type") != "usage-record" || !is_text(*object, "type")) return;
  // The sink's own chat and project replace whatever the event carried, so the usage is booked to
  // the chat being summarised.
  set_member(*object, "chatId", bj::string(chat_id_));
  set_member(*object, "projectId", bj::string(project_id_));
  emit_core_event(*core_, std::move(event));
}

Task<std::optional<std::string>> SummarySink::check_command(std::string) { co_return std::nullopt; }

Task<bj::value> SummarySink::call_host_tool(std::string, ToolArguments, std::optional<CancelHandle>, std::string) {
  // A tool call gets an error object as its ordinary result, so the caller receives an answer and
  // does not wait.
  co_return bj::value(bj::object{{"error", kToolsDisabledDuringSummaryText}});
}

// Declines at once, without asking anyone.
Task<bool> SummarySink::request_approval(bj::object, CancelHandle) { co_return false; }

Task<std::optional<bj::object>> SummarySink::ask_questions(bj::object, CancelHandle) { co_return std::nullopt; }

void SummarySink::set_steer_handle(std::shared_ptr<SteeringHandle>) {}

}  // namespace brackmoor::core
