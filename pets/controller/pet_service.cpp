/*
 * Runs the pets on a thread of their own and carries inputs and requests to it. Inputs gather in a
 * locked inbox, followed by a wake command unless a delta may wait; requests travel through a
 * bounded queue with a one-shot reply slot. For each command run_pet_controller first applies the
 * whole inbox and then serves the command, so a request sees the inputs that came before it. Once
 * started, the controller belongs to that thread alone. Closing cancels the scope, wakes the loop,
 * closes the queue and waits a limited time for the thread to end.
 */
#include "pets/controller/pet_service.h"

#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "pets/controller/pet_blocking.h"
#include "pets/controller/pet_controller.h"

#include <boost/json/array.hpp>

#include <pthread.h>

#include <utility>

namespace brackmoor::pets {

namespace bj = boost::json;
namespace cj = common::json;
using common::CoreError;
using common::async::CancellationToken;
using common::async::Task;

namespace {

constexpr std::size_t kChatTextLimit = 200;
constexpr std::size_t kQuestionTextLimit = 500;

// reduce_chat_event drops any type not listed here. The list holds the six types apply_chat_event
// works with and the two question types it rewrites, so a new type there has to be added here too.
constexpr std::array<std::string_view, 8> kFollowedEvents = {
    "delta",    "error",           "started",         "finished",
    "approval", "approval-closed", "native-question", "native-question-closed"};

/// The question of a native question event's request.
std::string first_question(const bj::value* request) {
  // Any missing or misshapen step gives an empty text rather than a failure. Of several questions
  // the first alone is kept.
  if (!request || !request->is_object()) return {};
  const bj::value* questions = request->get_object().if_contains("questions");
  if (!questions || !questions->is_array() || questions->get_array().empty()) return {};
  const bj::value& first = questions->get_array().front();
  if (!first.is_object()) return {};
  const bj::value* question = first.get_object().if_contains("question");
  if (!question || !question->is_string()) return {};
  return std::string(common::text::truncate_scalars(question->get_string(), kQuestionTextLimit));
}

const bj::value* chat_id_of(const bj::object& event) { return event.if_contains("chatId"); }

bool same_chat(const bj::object& a, const bj::object& b) {
  const bj::value* first = chat_id_of(a);
  const bj::value* second = chat_id_of(b);
  // Two events that both lack a chat count as the same chat, so unnamed deltas replace one another
  // too; one with a chat and one without differ.
  if (!first || !second) return !first && !second;
  return *first == *second;
}

// The inbox must be written before this is called. A refused push loses nothing while the loop
// runs: the queue is then full, and the loop takes the inbox before serving any command already in
// it.
void wake(PetServiceState& state) { (void)state.commands.try_push(WakeCommand{}); }

/// The inbox as it was, leaving it empty.
PetInbox take_inbox(PetServiceState& state) { return std::exchange(state.inputs.lock()->inbox, PetInbox{}); }

/// The screen notice's work areas and pointer.
PetOutcome<void> apply_screen(PetController& controller, const bj::value& screen) {
  if (!screen.is_object()) return {};
  const bj::object& notice = screen.get_object();
  if (const bj::value* monitors = notice.if_contains("monitors")) {
    std::vector<Rect> areas = read_work_areas(*monitors);
    // An empty list leaves the known areas standing, and an unchanged one does not bother the
    // window.
    if (!areas.empty() && areas != controller.work_areas) {
      controller.work_areas = std::move(areas);
      if (auto synced = sync_window(controller); !synced) return synced;
    }
  }
  if (const bj::value* cursor = notice.if_contains("cursor")) {
    auto point = point_from_json(*cursor);
    // A point that is unreadable, infinite or not a number leaves the pointer where it was.
    if (point && std::isfinite(point->x) && std::isfinite(point->y)) {
      controller.pointer = *point;
      if (auto moved = update_pointer(controller); !moved) return moved;
    }
  }
  return {};
}

/// Everything the inbox gathered, in its fixed order; the first failure
/// ends the turn's inbox work.
PetOutcome<void> apply_inbox(PetController& controller, PetInbox inbox) {
  // An unset member means that nothing of its kind came since the last turn. The lock state goes
  // first, so the chat events at the end of the same batch are handled under the newest one.
  if (inbox.unlocked) {
    controller.unlocked = *inbox.unlocked;
    if (auto applied = set_unlocked(controller, *inbox.unlocked); !applied) return applied;
  }
  if (inbox.window_bounds) controller.window = *inbox.window_bounds;
  if (inbox.screen) {
    if (auto applied = apply_screen(controller, *inbox.screen); !applied) return applied;
  }
  if (inbox.drop_missing_chats) {
    if (auto dropped = drop_missing_chat_notifications(controller); !dropped) return dropped;
  }
  // The inbox has already left the shared state, so events after a failed one are discarded with
  // it and not tried again.
  for (bj::object& event : inbox.chat_events) {
    if (auto handled = handle_event(controller, std::move(event)); !handled) return handled;
  }
  return {};
}

void report_pet_error(PetDesktop& desktop, std::string message) {
  bj::object event;
  event["type"] = kPetErrorEvent;
  event["message"] = std::move(message);
  try {
    (void)desktop.emit(std::string(kMainWindow), std::string(kMainEventChannel), bj::value(std::move(event)));
  } catch (...) {
    // A failure to report is not reported.
  }
}

void serve_request(PetController& controller, const PetRequestHandlers& handlers, const CancellationToken& root,
                   PetRequestCommand& request) {
  // The caller has stopped waiting, so the work would have no one to answer.
  if (request.reply.receiver_gone()) return;
  // Ties the request to both the caller's scope and the service's root. It is set before the check
  // below, which reads it.
  controller.request_scope = request.caller_scope.linked_child(root);
  if (!controller.unlocked || !controller.host->is_ready() || controller.request_scope.is_cancelled()) {
    (void)request.reply.send(std::unexpected(CoreError::locked()));
    return;
  }
  // Remains the answer when no handler was given for this kind of request.
  PetOutcome<bj::value> answered = std::unexpected(std::string("Unknown pet route."));
  if (const PetRoute* route = std::get_if<PetRoute>(&request.asked)) {
    if (handlers.route) answered = handlers.route(controller, *route, request.args);
  } else if (handlers.operation) {
    answered = handlers.operation(controller, std::get<std::string>(request.asked), request.args);
  }
  if (answered) {
    (void)request.reply.send(std::move(*answered));
  } else {
    (void)request.reply.send(std::unexpected(CoreError::service(std::move(answered.error()))));
  }
}

void serve_remote(PetController& controller, const PetRequestHandlers& handlers, RemotePetCommand& request) {
  if (request.reply.receiver_gone()) return;
  // Without a handler the answer is an empty view, not an error.
  if (!handlers.remote) {
    (void)request.reply.send(std::optional<RemotePetView>());
    return;
  }
  auto view = handlers.remote(controller, request.include_sprite);
  if (view) {
    (void)request.reply.send(std::move(*view));
  } else {
    (void)request.reply.send(std::unexpected(CoreError::service(std::move(view.error()))));
  }
}

/// Tells the inputs whether a delta waits for the next wake (the pets may act
/// and no window shows them) or wakes the loop itself. Deltas that waited
/// are taken at once when a window has come meanwhile.
void publish_delta_wait(PetServiceState& state, PetController& controller) {
  // Computed on the pet thread, which owns the controller; the inputs get just the result, so the
  // threads that forward events need not look at the controller.
  const bool wait = !controller.window && controller.unlocked && controller.host->is_ready();
  bool waiting_events = false;
  {
    const auto inputs = state.inputs.lock();
    // Runs after each command, so the usual case of no change ends here without a wake.
    if (inputs->deltas_wait == wait) return;
    inputs->deltas_wait = wait;
    // If a delta was held back with no window and a window then arrives, `wait` turns false with
    // the inbox not empty, and the loop has to be woken: the delta itself sent no wake.
    waiting_events = !wait && !inputs->inbox.chat_events.empty();
  }
  // Outside the block above, so the inputs lock is not held while the queue's lock is taken.
  if (waiting_events) wake(state);
}

/// The body of the pet thread.
void run_pet_controller(std::unique_ptr<PetController> controller, std::shared_ptr<PetServiceState> state,
                        PetRequestHandlers handlers) {
  const CancellationToken root = state->scope;
  while (!root.is_cancelled()) {
    // Blocks until a command comes; an empty result means the queue was closed.
    std::optional<PetCommand> command = state->commands.pop();
    // The scope is checked again because it may have been cancelled during the wait; the wake sent
    // by the closing side ends up here.
    if (!command || root.is_cancelled()) break;
    try {
      // A fresh scope for each turn, so a cancelled request of the turn before does not cancel
      // this turn's inbox work.
      controller->request_scope = root.child();
      // The inbox is taken out under its lock and applied without it, so inputs can keep arriving
      // meanwhile. A WakeCommand has no branch below, as this step is all it asks for. A failure
      // is reported and the command is still served.
      if (auto applied = apply_inbox(*controller, take_inbox(*state)); !applied) {
        report_pet_error(*controller->desktop, std::move(applied.error()));
      }
      if (auto* request = std::get_if<PetRequestCommand>(&*command)) {
        serve_request(*controller, handlers, root, *request);
      } else if (auto* remote = std::get_if<RemotePetCommand>(&*command)) {
        serve_remote(*controller, handlers, *remote);
      } else if (auto* start = std::get_if<StartCommand>(&*command)) {
        (void)start->reply.send(bj::value(nullptr));
      }
      // Comes after the inbox and the command, as either may have changed the window or the lock
      // state it depends on.
      publish_delta_wait(*state, *controller);
    } catch (const common::InternalFailure&) {
      // The core cannot go on safely (the engine ends the session for it);
      // the pets stop here, and a caller still waiting hears that they did.
      break;
    }
  }
  // Nothing queued is served any more.
  state->commands.close();
  // The closing requests still reach the desktop: a scope of their own.
  controller->request_scope = CancellationToken();
  close_controller(*controller);
  // Destroyed on this thread before the function returns, so the controller is gone by the time
  // the end is announced to close_pet_service.
  controller.reset();
}

std::unexpected<CoreError> busy() { return std::unexpected(CoreError::invalid(std::string(kPetServiceBusyText))); }
std::unexpected<CoreError> stopped() {
  return std::unexpected(CoreError::invalid(std::string(kPetServiceStoppedText)));
}

/// The members a chat event keeps in the inbox besides what its type adds.
constexpr std::array<std::string_view, 4> kReducedKeys = {"type", "chatId", "messageId", "id"};

/// Whether `queued` is what reduce_chat_event makes of the delta `event`: a
/// running answer's deltas differ only in their text, which the inbox drops.
bool reduces_to(const bj::object& queued, const bj::object& event) {
  // Counts the members the reduced event would have. A delta with type, chatId, messageId and a
  // text gives 3; a queued event with those three and an id has size 4, so the two differ although
  // the three agree.
  std::size_t kept = 0;
  for (const std::string_view key : kReducedKeys) {
    const bj::value* value = event.if_contains(key);
    // Skips what is not a string, just as reduce_chat_event does; the two must keep the same keys
    // and the same cut, or equal deltas would no longer match.
    if (!value || !value->is_string()) continue;
    ++kept;
    const bj::value* held = queued.if_contains(key);
    if (!held || !held->is_string() ||
        held->get_string() != common::text::truncate_scalars(value->get_string(), kChatTextLimit)) {
      return false;
    }
  }
  return queued.size() == kept;
}

}  // namespace

// Queue --------------------------------------------------------------------------

bool PetCommandQueue::try_push(PetCommand command) {
  {
    const auto waiting = waiting_.lock();
    // Full and closed give the same answer, so callers cannot tell them apart from the result.
    if (waiting->closed || waiting->commands.size() >= kPetQueueCapacity) return false;
    waiting->commands.push_back(std::move(command));
  }
  // Signalled after the lock is released, so the woken thread does not run straight into it. One
  // waiter is enough, since the pet thread alone pops.
  ready_.notify_one();
  return true;
}

std::optional<PetCommand> PetCommandQueue::pop() {
  auto waiting = waiting_.lock();
  // The condition is checked before sleeping and after each wake, so a command pushed earlier is
  // not missed and a spurious wake does no harm.
  waiting.wait(ready_, [](const Waiting& now) { return now.closed || !now.commands.empty(); });
  // Awake with nothing queued can only mean closed. As close empties the queue and try_push then
  // refuses, every later call ends here too.
  if (waiting->commands.empty()) return std::nullopt;
  PetCommand command = std::move(waiting->commands.front());
  waiting->commands.pop_front();
  return command;
}

void PetCommandQueue::close() {
  std::deque<PetCommand> dropped;
  {
    const auto waiting = waiting_.lock();
    waiting->closed = true;
    dropped.swap(waiting->commands);
  }
  ready_.notify_all();
  // Their reply slots close here, outside the lock: the callers hear that
  // the service stopped.
  dropped.clear();
}

PetService::~PetService() {
  state_->scope.cancel(std::string(kPetServiceDroppedReason));
  wake(*state_);
  state_->commands.close();
  // close_pet_service takes the thread out of the state, so after it there is nothing left to do
  // here. Otherwise the thread has to be detached, because destroying a joinable std::thread ends
  // the program.
  const auto held = state_->thread.lock_even_if_poisoned();
  // The loop ends by itself, holding what it shares.
  if (held->thread && held->thread->joinable()) held->thread->detach();
}

// Start ---------------------------------------------------------------------------

std::expected<std::shared_ptr<PetService>, CoreError> start_pet_service(PetServiceParts parts,
                                                                        const boost::asio::any_io_executor& executor) {
  return start_pet_service(std::move(parts), executor, PetHostLimits{});
}

std::expected<std::shared_ptr<PetService>, CoreError> start_pet_service(PetServiceParts parts,
                                                                        const boost::asio::any_io_executor& executor,
                                                                        const PetHostLimits& limits) {
  auto state = std::make_shared<PetServiceState>();
  auto controller = std::make_unique<PetController>(
      PetControllerParts{.host = std::move(parts.host),
                         .desktop = std::move(parts.desktop),
                         .blocking = std::make_shared<PetBlocking>(executor),
                         .request_scope = state->scope.child(),
                         .native_drag = parts.native_drag,
                         .work_areas = read_work_areas(parts.monitors),
                         .visible = state->visible,
                         .library = PetLibrary(parts.data_folder / "pets", parts.builtin_pets_folder),
                         .limits = limits});
  try {
    const auto held = state->thread.lock();
    auto [sender, receiver] = common::async::make_oneshot<bool>();
    // close_pet_service waits on this receiver. The thread sends through the other end after
    // run_pet_controller has returned.
    held->ended.emplace(std::move(receiver));
    // The thread keeps the state through its own shared pointer, so a detached loop can outlive
    // the PetService. The lambda is mutable because it moves its captures on into the loop.
    held->thread.emplace([controller = std::move(controller), state, handlers = std::move(parts.handlers),
                          done = std::move(sender)]() mutable {
      ::pthread_setname_np(::pthread_self(), "brackmoor-pet");
      run_pet_controller(std::move(controller), std::move(state), std::move(handlers));
      (void)done.send(true);
    });
  } catch (const std::system_error&) {
    // std::thread throws when the system cannot start a thread; the caller gets that as an
    // ordinary error.
    return std::unexpected(CoreError::service(std::string(kPetServiceStartText)));
  }
  return std::make_shared<PetService>(state);
}

// Inputs ------------------------------------------------------------------------------

void set_pets_unlocked(PetService& service, bool unlocked) {
  // The newest value replaces one not yet taken: true followed by false before the loop looks
  // leaves just false.
  PetServiceState& state = service.state();
  { state.inputs.lock()->inbox.unlocked = unlocked; }
  wake(state);
}

void raise_pet_controller_flag(PetService& service) {
  // Raised several times before the loop looks, the flag still causes a single pass over the
  // chats.
  PetServiceState& state = service.state();
  { state.inputs.lock()->inbox.drop_missing_chats = true; }
  wake(state);
}

void report_pet_window_bounds(PetService& service, std::string_view window, const bj::value& bounds) {
  if (window != kPetWindow) return;
  // Unusable bounds are dropped here, so the last good ones stay in force and the loop is not
  // woken.
  auto rect = read_valid_rect(bounds);
  if (!rect) return;
  PetServiceState& state = service.state();
  { state.inputs.lock()->inbox.window_bounds = *rect; }
  wake(state);
}

void report_screen_layout(PetService& service, const bj::value& notice) {
  // The notice is stored as it came and read on the pet thread by apply_screen, which ignores one
  // that is not an object.
  PetServiceState& state = service.state();
  { state.inputs.lock()->inbox.screen = notice; }
  wake(state);
}

std::optional<bj::object> reduce_chat_event(const bj::object& event) {
  const bj::value* type = event.if_contains("type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string_view name = type->get_string();
  if (std::find(kFollowedEvents.begin(), kFollowedEvents.end(), name) == kFollowedEvents.end()) return std::nullopt;
  bj::object reduced;
  // The text of a delta is left out, which loses nothing for the notifications: apply_chat_event
  // takes the text from the chat the host finds.
  for (const std::string_view key : kReducedKeys) {
    const bj::value* value = event.if_contains(key);
    if (value && value->is_string())
      reduced[key] = std::string(common::text::truncate_scalars(value->get_string(), kChatTextLimit));
  }
  // Rebuilds the request in the shape read_question_event reads: id, chatId and a list of
  // questions. A request with three questions goes on with one.
  if (name == "native-question") {
    const bj::value* request = event.if_contains("request");
    const bj::object* fields = request && request->is_object() ? &request->get_object() : nullptr;
    bj::object kept;
    kept["id"] = fields ? cj::member_or_null(*fields, "id") : bj::value(nullptr);
    kept["chatId"] = fields ? cj::member_or_null(*fields, "chatId") : bj::value(nullptr);
    bj::object question;
    question["question"] = first_question(request);
    kept["questions"] = bj::array{std::move(question)};
    reduced["request"] = std::move(kept);
  }
  return reduced;
}

void forward_questions_to_pets(PetService& service, const bj::value& event) {
  if (!event.is_object()) return;
  const bj::object& members = event.get_object();
  PetServiceState& state = service.state();
  const bj::value* kind = members.if_contains("type");
  // Deltas come far more often than they change anything, so a repeat is recognised before a
  // reduced copy is made.
  if (kind && kind->is_string() && kind->get_string() == "delta") {
    // The inbox keeps one delta a chat, the newest last. When that one is
    // what this delta would be, taking it would leave the inbox as it is,
    // and its wake, or its wait, was decided when it came.
    const auto inputs = state.inputs.lock();
    const auto& events = inputs->inbox.chat_events;
    if (!events.empty() && reduces_to(events.back(), members)) return;
  }
  // Built without holding the inputs lock, so the pet thread is not kept from its inbox meanwhile.
  auto reduced = reduce_chat_event(members);
  if (!reduced) return;
  bool waits = false;
  {
    // Locked anew: the inbox may have changed since the check above, so the erasure below goes
    // over the whole list and not just its end.
    const auto inputs = state.inputs.lock();
    auto& events = inputs->inbox.chat_events;
    const bj::value* type = reduced->if_contains("type");
    const bool delta = type && type->get_string() == "delta";
    if (delta) {
      // With delta A, started B queued, a new delta for chat A leaves started B, delta A. Other
      // event types are kept, because each of them marks a step of its own.
      std::erase_if(events, [&](const bj::object& queued) {
        const bj::value* queued_type = queued.if_contains("type");
        return queued_type && queued_type->is_string() && queued_type->get_string() == "delta" &&
               same_chat(queued, *reduced);
      });
    }
    while (events.size() >= kMostPetChatEvents) events.pop_front();
    // Room was made by dropping from the front, so when the inbox is full the oldest events give
    // way to the newest.
    events.push_back(std::move(*reduced));
    // Read under the same lock as the insertion. Either publish_delta_wait has already cleared the
    // flag and this delta wakes the loop, or the delta is in the list when the flag is cleared and
    // publish_delta_wait wakes it.
    waits = delta && inputs->deltas_wait;
  }
  if (!waits) wake(state);
}

// Requests ----------------------------------------------------------------------------

Task<PetReply> submit_pet_request(std::shared_ptr<PetService> service, PetAsk asked, bj::object args,
                                  CancellationToken caller_scope) {
  if (caller_scope.is_cancelled()) co_return std::unexpected(CoreError::cancelled(cancelled_text(caller_scope)));
  if (service->closing()) co_return std::unexpected(CoreError::invalid(std::string(kPetServiceClosedText)));
  auto [sender, receiver] = common::async::make_oneshot<PetReply>();
  PetRequestCommand request{
      .asked = std::move(asked), .args = std::move(args), .caller_scope = caller_scope, .reply = std::move(sender)};
  // A queue closed since the check above also refuses the push, and the caller then hears busy.
  if (!service->state().commands.try_push(std::move(request))) co_return busy();
  // The result has three layers: empty outside when the caller's scope was cancelled, empty inside
  // when the reply slot closed unanswered, and otherwise the reply itself. Leaving on cancellation
  // destroys the receiver, which lets serve_request skip a request still queued.
  auto answered = co_await common::async::run_until_cancelled(caller_scope, receiver.receive());
  if (!answered) co_return std::unexpected(CoreError::cancelled(cancelled_text(caller_scope)));
  if (!*answered) co_return stopped();
  co_return std::move(**answered);
}

Task<RemotePetReply> remote_pet_view(std::shared_ptr<PetService> service, bool include_sprite) {
  auto [sender, receiver] = common::async::make_oneshot<RemotePetReply>();
  if (!service->state().commands.try_push(
          RemotePetCommand{.reply = std::move(sender), .include_sprite = include_sprite})) {
    // Both refusals here are service errors, unlike the invalid ones made by busy() and stopped().
    co_return std::unexpected(CoreError::service(std::string(kPetServiceBusyText)));
  }
  // No caller scope takes part, so the wait ends with an answer or when the reply slot closes.
  auto answered = co_await receiver.receive();
  if (!answered) co_return std::unexpected(CoreError::service(std::string(kPetServiceStoppedText)));
  co_return std::move(*answered);
}

Task<std::expected<void, CoreError>> send_pet_start_command(std::shared_ptr<PetService> service,
                                                            std::optional<bj::value> value) {
  auto [sender, receiver] = common::async::make_oneshot<PetReply>();
  if (!service->state().commands.try_push(StartCommand{.value = std::move(value), .reply = std::move(sender)})) {
    co_return busy();
  }
  // The answer comes after the loop has applied the inbox, so inputs given before this command
  // have been taken by then.
  auto answered = co_await receiver.receive();
  if (!answered) co_return stopped();
  if (!*answered) co_return std::unexpected(std::move(answered->error()));
  co_return std::expected<void, CoreError>();
}

Task<void> close_pet_service(std::shared_ptr<PetService> service, std::chrono::milliseconds limit) {
  PetServiceState& state = service->state();
  // The first call does the closing; a later one returns at once, without waiting for the thread
  // to end.
  if (state.closing.exchange(true)) co_return;
  // Cancelled before the wake, so that the loop finds the scope cancelled when the wake brings it
  // round.
  state.scope.cancel(std::string(kPetServiceClosingReason));
  wake(state);
  // Taken out of the state, so this function alone decides between join and detach and the
  // destructor finds no thread.
  std::optional<std::thread> thread;
  { thread = std::exchange(state.thread.lock()->thread, std::nullopt); }
  std::optional<common::async::OneShotReceiver<bool>> ended;
  { ended = std::exchange(state.thread.lock()->ended, std::nullopt); }
  if (!thread) co_return;
  // Drops what is still queued, and those callers hear that the service stopped. If the wake goes
  // with it, pop returns empty and the loop ends all the same.
  state.commands.close();
  // The thread tells of its end itself, so that no run-time thread blocks in
  // a join that could take long.
  std::optional<std::optional<bool>> done;
  if (ended) done = co_await common::async::with_timeout(ended->receive(), limit);
  // The outer value is missing when the limit passed, the inner one when the sender went away
  // without sending. With both present the thread has finished its work, so the join has next to
  // nothing to wait for.
  if (done && *done) {
    thread->join();
  } else {
    thread->detach();  // left to end by itself
  }
}

}  // namespace brackmoor::pets
