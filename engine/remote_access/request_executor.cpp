/*
 * Runs a remote client's mutation once per request while its journal entry lasts, and answers
 * repeats from that entry. execute_remote_request takes the journal lock and hands it to a
 * detached run_execution; under it, journalled writes a pending entry, runs the operation as core
 * commands and writes the receipt. Executions therefore take turns, and each reads the journal its
 * predecessor left. close_remote_executor sets closed under the same lock, so it waits for a
 * running execution.
 */
#include "engine/remote_access/request_executor.h"

#include "app-core/core/requests.h"
#include "common/async/offload.h"
#include "common/async/oneshot.h"
#include "common/async/strand.h"
#include "common/errors/internal_failure.h"
#include "engine/remote_access/request_journal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

namespace brackmoor::engine::remote_access_unit {

namespace bj = boost::json;
using common::async::Task;
using remote::BackendErrorKind;

namespace {

// The sequence is null in every receipt made here: a message queued for chat "c1" gives
// {"chat_id": "c1", "state": "queued", "sequence": null}.
bj::value receipt(const bj::value& chat_id, std::string_view state) {
  return bj::object{{"chat_id", chat_id}, {"state", state}, {"sequence", nullptr}};
}

// One core command; any refusal is the kind backend unavailable, its text
// not passed on.
Task<std::expected<bj::value, BackendErrorKind>> command(const RemoteExecutor& executor, const char* name,
                                                         bj::object args) {
  auto core = executor.access.open();
  if (!core) co_return std::unexpected(BackendErrorKind::BackendUnavailable);
  // Named: g++ 12 destroys a converted temporary of a co_await's call twice.
  std::string method(name);
  auto answered = co_await core::dispatch_remote_core_command(std::move(*core), std::move(method), std::move(args));
  if (!answered) co_return std::unexpected(BackendErrorKind::BackendUnavailable);
  co_return std::move(*answered);
}

Task<ReceiptResult> create(const RemoteExecutor& executor, const RemoteCaller& caller, bj::object arguments) {
  bj::object mutation{{"operation", "chat-create"}, {"value", std::move(arguments)}};
  auto created = co_await command(executor, "mutate", std::move(mutation));
  if (!created) co_return std::unexpected(created.error());
  const bj::value* id = created->is_object() ? created->get_object().if_contains("createdChatId") : nullptr;
  // The core has already accepted the mutation, so a reply without a string id is not reported as
  // a plain failure: the chat may exist.
  if (!id || !id->is_string()) co_return std::unexpected(BackendErrorKind::OutcomeUnknown);
  auto summary = lookup_remote_chat(executor.access, caller.principal, id->get_string());
  if (!summary) co_return std::unexpected(summary.error());
  co_return bj::object{{"chat", summary_value(*summary)}};
}

// Issues one core command, or two when a selection is given. The settings change has to succeed
// before the prompt is queued, so a refused selection also holds the message back.
Task<ReceiptResult> send(const RemoteExecutor& executor, const bj::object& arguments) {
  const bj::value* chat_id = arguments.if_contains("chatId");
  if (!chat_id || !chat_id->is_string()) co_return std::unexpected(BackendErrorKind::NotFound);
  if (const bj::value* selection = arguments.if_contains("selection"); selection && !selection->is_null()) {
    auto core = executor.access.open();
    if (!core) co_return std::unexpected(BackendErrorKind::BackendUnavailable);
    // A running turn keeps the model it started with: a new choice waits for no one.
    if (core::is_chat_running(**core, chat_id->get_string())) co_return std::unexpected(BackendErrorKind::Conflict);
    // Lets go of the core before the awaits below, so this coroutine does not keep it alive while
    // suspended; command opens it again for itself.
    core->reset();
    bj::object settings{{"operation", "chat-settings"},
                        {"value", bj::object{{"id", *chat_id}, {"selection", *selection}}}};
    auto changed = co_await command(executor, "mutate", std::move(settings));
    if (!changed) co_return std::unexpected(changed.error());
  }
  const bj::value* prompt = arguments.if_contains("prompt");
  bj::object queued{{"chatId", *chat_id}, {"prompt", prompt ? *prompt : bj::value(nullptr)}};
  auto sent = co_await command(executor, "queue-prompt", std::move(queued));
  if (!sent) co_return std::unexpected(sent.error());
  co_return receipt(*chat_id, "queued");
}

// "steer" and "stop": the arguments go to the core as they are, and its
// reply is not looked at.
Task<ReceiptResult> hand_on(const RemoteExecutor& executor, const char* name, const bj::object& arguments,
                            std::string_view state) {
  // Copied because the receipt still reads chatId from the arguments after the command has
  // consumed its own object.
  bj::object handed = arguments;
  auto done = co_await command(executor, name, std::move(handed));
  if (!done) co_return std::unexpected(done.error());
  const bj::value* chat_id = arguments.if_contains("chatId");
  co_return receipt(chat_id ? *chat_id : bj::value(nullptr), state);
}

// The wrappers give the operations one signature so that kOperations can hold them as function
// pointers; only create needs the caller, to look its new chat up.
Task<ReceiptResult> create_operation(const RemoteExecutor& executor, const RemoteCaller& caller, bj::object arguments) {
  co_return co_await create(executor, caller, std::move(arguments));
}
Task<ReceiptResult> send_operation(const RemoteExecutor& executor, const RemoteCaller&, bj::object arguments) {
  co_return co_await send(executor, arguments);
}
Task<ReceiptResult> steer_operation(const RemoteExecutor& executor, const RemoteCaller&, bj::object arguments) {
  co_return co_await hand_on(executor, "steer-prompt", arguments, "running");
}
Task<ReceiptResult> stop_operation(const RemoteExecutor& executor, const RemoteCaller&, bj::object arguments) {
  co_return co_await hand_on(executor, "stop", arguments, "cancelled");
}

using RemoteOperation = Task<ReceiptResult> (*)(const RemoteExecutor& executor, const RemoteCaller& caller,
                                                bj::object arguments);

// The operations a paired device asks for, by the name it gave.
constexpr std::array<std::pair<std::string_view, RemoteOperation>, 4> kOperations{{
    {"create", create_operation},
    {"send", send_operation},
    {"steer", steer_operation},
    {"stop", stop_operation},
}};

Task<ReceiptResult> run_operation(const RemoteExecutor& executor, const RemoteCaller& caller,
                                  const std::string& operation, bj::object arguments) {
  const auto found =
      std::ranges::find(kOperations, std::string_view(operation), &std::pair<std::string_view, RemoteOperation>::first);
  if (found == kOperations.end()) co_return std::unexpected(BackendErrorKind::Forbidden);
  Task<ReceiptResult> running = found->second(executor, caller, std::move(arguments));
  co_return co_await std::move(running);
}

// The execution under the journal lock, from the lock check to the receipt.
Task<ReceiptResult> journalled(std::shared_ptr<RemoteExecutor> executor, RemoteCaller caller, std::string operation,
                               bj::object arguments) {
  // Checked before the journal is read, so while the app is locked even the repeat of a finished
  // request gets Forbidden and not its receipt.
  if (executor->access.locked()) co_return std::unexpected(BackendErrorKind::Forbidden);
  // The closed flag is read under the lock it is set under, so an execution that queued behind the
  // close stops here before it writes anything.
  if (executor->closed || !executor->access.open()) co_return std::unexpected(BackendErrorKind::BackendUnavailable);
  auto read = [data = executor->data_dir] { return read_request_journal(data); };
  auto journal = co_await common::async::offload(*executor->pool, std::move(read));
  if (!journal) co_return std::unexpected(BackendErrorKind::BackendUnavailable);

  const std::string key = journal_key(caller.principal.credential_id, caller.request_id);
  // Taken before the arguments are moved into the operation. It tells a true repeat from a request
  // id used again for something else: repeating a finished "send" returns its stored receipt, the
  // same id with another prompt gives Conflict, and a matching entry without a receipt gives
  // OutcomeUnknown.
  const std::string digest = request_digest(operation, arguments);
  if (const auto found = journal->find(key); found != journal->end()) {
    if (found->second.digest != digest) co_return std::unexpected(BackendErrorKind::Conflict);
    if (!found->second.receipt) co_return std::unexpected(BackendErrorKind::OutcomeUnknown);
    co_return *found->second.receipt;
  }
  // Comes after the lookup, so a repeat is still answered when there is no room for a new entry.
  if (!make_journal_room(*journal, executor->unix_now())) co_return std::unexpected(BackendErrorKind::BackendUnavailable);

  (*journal)[key] = JournalEntry{.digest = digest, .receipt = std::nullopt, .completed_at = std::nullopt};
  // The pending entry has to be written before the core is touched: if the process ends midway, a
  // repeat finds the entry and does not run the mutation twice. The map is copied because the
  // receipt is added to it later.
  auto pending = [data = executor->data_dir, entries = *journal] { return write_request_journal(data, entries); };
  const auto written = co_await common::async::offload(*executor->pool, std::move(pending));
  if (!written) co_return std::unexpected(BackendErrorKind::BackendUnavailable);

  // From here the mutation may have reached the core: a failure leaves the
  // entry pending, and its repeats answer outcome unknown.
  auto ran = co_await run_operation(*executor, caller, operation, std::move(arguments));
  if (!ran) co_return std::unexpected(ran.error());

  JournalEntry& entry = (*journal)[key];
  entry.receipt = *ran;
  entry.completed_at = executor->unix_now();
  auto complete = [data = executor->data_dir, entries = std::move(*journal)] {
    return write_request_journal(data, entries);
  };
  const auto stored = co_await common::async::offload(*executor->pool, std::move(complete));
  // The mutation has run but its receipt was not stored, so the caller is told the same as a
  // repeat that finds the entry pending.
  if (!stored) co_return std::unexpected(BackendErrorKind::OutcomeUnknown);
  co_return std::move(*ran);
}

Task<void> run_execution(std::shared_ptr<RemoteExecutor> executor, common::async::Permit held, RemoteCaller caller,
                         std::string operation, bj::object arguments,
                         common::async::OneShotSender<ReceiptResult> reply) {
  // This answer stands if journalled throws: the exception is reported, and the lock is still
  // released and the reply still sent.
  ReceiptResult result = std::unexpected(BackendErrorKind::InternalError);
  try {
    result = co_await journalled(std::move(executor), std::move(caller), std::move(operation), std::move(arguments));
  } catch (...) {
    common::report_exception(std::current_exception());
  }
  // Released before the reply, so a caller that follows up at once does not find this execution
  // still holding the lock.
  held.release();
  reply.send(std::move(result));
}

}  // namespace

Task<void> close_remote_executor(RemoteExecutor& executor) {
  common::async::Permit held = co_await executor.journal_lock.acquire();
  executor.closed = true;
}

Task<ReceiptResult> execute_remote_request(std::shared_ptr<RemoteExecutor> executor, RemoteCaller caller,
                                           std::string operation, bj::object arguments) {
  // A caller that stops waiting for the lock leaves nothing behind.
  common::async::Permit held = co_await executor->journal_lock.acquire();
  auto [sender, receiver] = common::async::make_oneshot<ReceiptResult>();
  // Read while executor is still held here, since the next statement moves it away.
  const boost::asio::any_io_executor home = common::async::fresh_strand(executor->home);
  auto execution = run_execution(std::move(executor), std::move(held), std::move(caller), std::move(operation),
                                 std::move(arguments), std::move(sender));
  // Detached, so a caller that gives up from here on does not stop the mutation; if it succeeds,
  // its receipt is there for a repeat.
  boost::asio::co_spawn(home, std::move(execution), boost::asio::detached);
  std::optional<ReceiptResult> answered = co_await receiver.receive();
  if (!answered) co_return std::unexpected(BackendErrorKind::InternalError);
  co_return std::move(*answered);
}

}  // namespace brackmoor::engine::remote_access_unit
