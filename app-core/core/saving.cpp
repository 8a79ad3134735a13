#include "app-core/core/saving.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "common/async/offload.h"
#include "common/async/timeouts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

namespace brackmoor::core {

namespace {

using common::async::make_oneshot;

/// Gives the save slot back if its holder goes away without recording a
/// result (its task abandoned or failed), so later saves never wait forever.
class SlotHold {
 public:
  explicit SlotHold(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    if (!core_ || !persist_state_is_healthy(*core_)) return;
    try {
      with_persist_state(*core_, [](PersistState& persist) { persist.busy = false; });
    } catch (...) {
      return;
    }
    core_->save_notifier.notify_all();
  }
  /// The slot was given back by record_save_result.
  void released() { core_.reset(); }

 private:
  std::shared_ptr<AppCore> core_;
};

/// The last save requested.
std::uint64_t requested_save_seq(AppCore& core) {
  return with_persist_state(core, [](PersistState& persist) { return persist.requested_seq; });
}

std::int64_t stamp_change_time(std::optional<std::int64_t>& changed_at_ms) {
  const std::int64_t next =
      changed_at_ms ? std::max(now_millis(), *changed_at_ms + 1) : std::max<std::int64_t>(now_millis(), 1);
  changed_at_ms = next;
  return next;
}

/// What one save pass writes, taken under the core lock and then the store
/// lock: the records, the bookkeeping and the change time as of one moment.
/// Only the copy is made under the locks; encoding it waits for no lock.
/// Taking it changes no record, so the kept state view stays current.
struct TakenSnapshot {
  std::expected<StoreSnapshot, CoreError> snapshot;
  std::optional<std::int64_t> changed_at_ms;
};

/// A prompt that a queue drain took is written where it was, at the head of
/// its chat's queue, until the turn it becomes holds its user message: a
/// save between the take and the turn's own save, and a kill after it, then
/// leave it queued rather than nowhere. A queued prompt under live delivery
/// is written as the user message the copy holds and no longer queued, so a
/// kill before the delivery settles leaves it once rather than twice.
void keep_queue_holds(WorkspaceState& copy, const QueueHolds& holds) {
  for (const auto& [chat_id, prompt] : holds.taken) {
    Chat* chat = find_chat(copy, chat_id);
    if (!chat) continue;
    if (!chat->prompt_queue) chat->prompt_queue.emplace();
    chat->prompt_queue->insert(chat->prompt_queue->begin(), prompt);
  }
  for (const auto& [message_id, steered] : holds.steered) {
    Chat* chat = find_chat(copy, steered.chat_id);
    if (!chat || !chat->prompt_queue || !find_message(*chat, message_id)) continue;
    std::erase_if(*chat->prompt_queue, [&](const QueuedPrompt& prompt) { return prompt.id == steered.queue_id; });
  }
}

TakenSnapshot take_snapshot(AppCore& core, bool stamp) {
  return read_workspace_and_store(core,
                                  [stamp](const WorkspaceState& workspace, std::optional<std::int64_t>& changed_at_ms,
                                          const StoreBookkeeping& bookkeeping, const QueueHolds& holds) {
                                    if (stamp) stamp_change_time(changed_at_ms);
                                    TakenSnapshot taken{snapshot_store(workspace, bookkeeping), changed_at_ms};
                                    if (taken.snapshot) keep_queue_holds(taken.snapshot->workspace, holds);
                                    return taken;
                                  });
}

/// The outcome of one snapshot's write, and the snapshot it used.
struct WrittenSnapshot {
  SnapshotOutcome outcome;
  StoreSnapshot used;
  std::size_t workspace_bytes = 0;  ///< the encoded workspace text's size
};

/// A workspace text up to this size is encoded whole where the save runs,
/// right after the copy, while the records are still in this thread's caches
/// and its allocator holds memory for the text; a larger one is encoded on the
/// blocking pool, written while it is made, so that no run-time thread is held
/// for long and the text is never held whole.
constexpr std::size_t kEncodeInPlaceBytes = 1 << 20;

/// Encodes the snapshot and writes both documents (on the blocking pool).
Task<SnapshotOutcome> write_snapshot(std::shared_ptr<AppCore> core, TakenSnapshot taken) {
  if (!taken.snapshot) co_return std::unexpected(std::move(taken.snapshot.error()));
  const std::size_t last_bytes =
      with_persist_state(*core, [](PersistState& persist) { return persist.last_workspace_bytes; });
  WrittenSnapshot in_place{.outcome = StoreSaved{}, .used = std::move(*taken.snapshot)};
  std::optional<StoreDocuments> encoded;
  if (last_bytes != 0 && last_bytes <= kEncodeInPlaceBytes) {
    // The text is made at its last size, with room to grow, at once, so it
    // is not regrown piece by piece.
    auto documents = encode_store_documents(in_place.used.workspace, in_place.used.bookkeeping,
                                            last_bytes + last_bytes / 8 + 4096);
    if (!documents) {
      read_workspace(*core, [&in_place](const WorkspaceState&) { in_place.used = StoreSnapshot{}; });
      co_return std::unexpected(std::move(documents.error()));
    }
    in_place.workspace_bytes = documents->workspace_json.size();
    encoded = std::move(*documents);
  }
  auto write = [dir = core->data_dir, memo = core->settings_memo, written = std::move(in_place),
                encoded = std::move(encoded), changed_at_ms = taken.changed_at_ms]() mutable {
    StoreSaveControl control;
    control.settings_memo = memo.get();
    if (encoded) {
      written.outcome =
          save_store_documents(dir, encoded->workspace_json, encoded->settings_json, changed_at_ms, control);
    } else {
      // A larger workspace is written while it is encoded: its text is
      // never held whole beside the records.
      written.outcome = save_store_records(dir, written.used.workspace, written.used.bookkeeping, changed_at_ms,
                                           control, &written.workspace_bytes);
    }
    return std::move(written);
  };
  WrittenSnapshot written;
  try {
    written = co_await common::async::offload(core->blocking_pool, std::move(write));
  } catch (const std::exception& failure) {
    co_return StoreSaveUnconfirmed{failure.what()};
  }
  // The copy lets go of its messages under the core lock: messages that the
  // records stopped sharing with it are freed here, never while a holder of
  // the lock may still be reading them. Letting go changes no record.
  read_workspace(*core, [&written](const WorkspaceState&) { written.used = StoreSnapshot{}; });
  if (written.workspace_bytes != 0) {
    with_persist_state(*core,
                       [&written](PersistState& persist) { persist.last_workspace_bytes = written.workspace_bytes; });
  }
  co_return std::move(written.outcome);
}

bool saved_enough(const SnapshotOutcome& outcome) {
  return outcome && (std::holds_alternative<StoreSaved>(*outcome) ||
                     std::holds_alternative<StoreSettingsNotSaved>(*outcome));
}

Status failure_of(AppCore& core, const SnapshotOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return interpret_save_outcome(core, *outcome);
}

bool file_state_unknown(const SnapshotOutcome& outcome) {
  return outcome && (std::holds_alternative<StoreSaveUnconfirmed>(*outcome) ||
                     std::holds_alternative<StoreSaveInterrupted>(*outcome));
}

/// Waits for a burst of save requests to end (`AppCore::save_burst`): a
/// pass that follows another writes what the whole burst changed (a turn's
/// events, a batch of board edits), not a pass for each stretch of it that
/// one pass took to write.
Task<void> await_quiet_requests(AppCore& core) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up = Clock::now() + core.save_burst.limit;
  for (;;) {
    const Clock::time_point last =
        with_persist_state(core, [](PersistState& persist) { return persist.requested_at; });
    const Clock::time_point now = Clock::now();
    const Clock::time_point quiet = std::min(last + core.save_burst.quiet, give_up);
    if (quiet <= now) co_return;
    // Cancelled (the core closing), the pass writes at once.
    if (!co_await common::async::sleep_for_quietly(quiet - now)) co_return;
  }
}

/// The write loop of the task that found no pass running: writes until no
/// request arrived during the last pass.
Task<Status> write_workspace_snapshot(std::shared_ptr<AppCore> core, std::uint64_t own, SlotHold& hold) {
  Status result;
  for (bool first = true;; first = false) {
    if (!first) co_await await_quiet_requests(*core);
    const std::uint64_t target = requested_save_seq(*core);
    auto taken = take_snapshot(*core, false);
    with_persist_state(*core, [&target](PersistState& persist) {
      persist.copied_seq = std::max(persist.copied_seq, target);
    });
    core->save_copy_notifier.notify_all();
    auto outcome = co_await write_snapshot(core, std::move(taken));
    const Status pass = failure_of(*core, outcome);
    if (!pass && target >= own) result = std::unexpected(pass.error());
    const bool more = with_persist_state(*core, [&target, &pass](PersistState& persist) {
      persist.saved_seq = target;
      if (!pass) persist.last_error = PersistState::LastError{target, pass.error().display()};
      const bool again = persist.requested_seq != persist.saved_seq;
      if (!again) persist.busy = false;
      return again;
    });
    if (!more) hold.released();
    core->save_notifier.notify_all();
    if (!more) co_return result;
  }
}

/// What a save's task of its own hands back: its status, or the exception
/// it ended with.
using PassOutcome = std::variant<Status, std::exception_ptr>;

/// Runs `work` and sends its outcome.
Task<void> send_outcome(Task<Status> work, common::async::OneShotSender<PassOutcome> sender) {
  PassOutcome outcome;
  try {
    outcome = co_await std::move(work);
  } catch (...) {
    outcome = std::current_exception();
  }
  sender.send(std::move(outcome));
}

/// The status a save's task sent, its exception thrown again here, or the
/// storage error when the task ended without sending.
Status unpack_outcome(std::optional<PassOutcome> outcome) {
  if (!outcome) return std::unexpected(CoreError::storage(kSaveWorkerStoppedText));
  if (auto* failure = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*failure);
  return std::get<Status>(std::move(*outcome));
}

Task<void> pass_task(std::shared_ptr<AppCore> core, std::uint64_t own,
                     common::async::OneShotSender<PassOutcome> sender) {
  SlotHold hold(core);
  co_await send_outcome(write_workspace_snapshot(core, own, hold), std::move(sender));
}

/// Runs the write loop in a task of its own, so a caller that stops waiting
/// never leaves a pass half done; failures of the pass come back here.
Task<Status> run_pass(std::shared_ptr<AppCore> core, std::uint64_t own) {
  auto [sender, receiver] = make_oneshot<PassOutcome>();
  spawn_core_task(*core, pass_task(core, own, std::move(sender)));
  std::optional<PassOutcome> outcome = co_await receiver.receive();
  co_return unpack_outcome(std::move(outcome));
}

/// What a save that found another pass running sees of its own request:
/// settled with its outcome, or the slot claimed to write it, or neither yet.
struct SaveWait {
  std::optional<Status> settled = std::nullopt;
  bool claimed = false;
};

/// One save's request: its sequence, and whether a pass was running then.
struct SaveRequest {
  std::uint64_t own = 0;
  bool was_busy = false;
};

/// Stamps the change time and counts the request.
SaveRequest request_save(AppCore& core) {
  with_change_time(core, [](std::optional<std::int64_t>& changed_at_ms) { stamp_change_time(changed_at_ms); });
  return with_persist_state(core, [](PersistState& persist) {
    persist.requested_at = std::chrono::steady_clock::now();
    return SaveRequest{.own = ++persist.requested_seq, .was_busy = std::exchange(persist.busy, true)};
  });
}

/// Waits until a pass covered the request, running that pass itself when
/// none runs.
Task<Status> cover_request(std::shared_ptr<AppCore> core, SaveRequest request) {
  const std::uint64_t own = request.own;
  if (!request.was_busy) co_return co_await run_pass(core, own);
  for (;;) {
    const auto seen = core->save_notifier.generation();
    const SaveWait found = with_persist_state(*core, [&own](PersistState& persist) {
      if (persist.saved_seq >= own) {
        if (persist.last_error && persist.last_error->seq >= own) {
          return SaveWait{.settled = std::unexpected(CoreError::storage(persist.last_error->text))};
        }
        return SaveWait{.settled = Status{}};
      }
      if (!persist.busy) {
        persist.busy = true;
        return SaveWait{.claimed = true};
      }
      return SaveWait{};
    });
    if (found.settled) co_return *found.settled;
    if (found.claimed) break;
    co_await core->save_notifier.wait_since(seen);
  }
  co_return co_await run_pass(core, own);
}

/// Marks the end of a save's own task, however it ends, for the caller
/// that waits for the save's copy.
struct SaveTaskEnd {
  std::shared_ptr<AppCore> core;
  std::shared_ptr<std::atomic<bool>> ended;
  ~SaveTaskEnd() {
    ended->store(true);
    core->save_copy_notifier.notify_all();
  }
};

Task<void> cover_request_task(std::shared_ptr<AppCore> core, SaveRequest request,
                              std::shared_ptr<std::atomic<bool>> ended,
                              common::async::OneShotSender<PassOutcome> sender) {
  const SaveTaskEnd end{core, std::move(ended)};
  co_await send_outcome(cover_request(core, request), std::move(sender));
}

}  // namespace

Task<Status> save_workspace(std::shared_ptr<AppCore> core) {
  const SaveRequest request = request_save(*core);
  co_return co_await cover_request(std::move(core), request);
}

Task<Status> save_workspace_while_written(std::shared_ptr<AppCore> core, std::move_only_function<void()> meanwhile) {
  const SaveRequest request = request_save(*core);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = make_oneshot<PassOutcome>();
  spawn_core_task(*core, cover_request_task(core, request, ended, std::move(sender)));
  for (;;) {
    const auto seen = core->save_copy_notifier.generation();
    const bool copied = ended->load() || with_persist_state(*core, [&request](PersistState& persist) {
                          return persist.copied_seq >= request.own || persist.saved_seq >= request.own;
                        });
    if (copied) break;
    co_await core->save_copy_notifier.wait_since(seen);
  }
  meanwhile();
  std::optional<PassOutcome> outcome = co_await receiver.receive();
  co_return unpack_outcome(std::move(outcome));
}

Status interpret_save_outcome(AppCore& core, const StoreSaveOutcome& outcome) {
  return std::visit(
      [&core](const auto& variant) -> Status {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, StoreSaved>) {
          return {};
        } else if constexpr (std::is_same_v<V, StoreSettingsNotSaved>) {
          bj::object notice;
          notice["type"] = page_event("storage-error");
          notice["saved"] = true;
          notice["message"] = kSettingsNotSavedMessage;
          emit_core_event(core, std::move(notice));
          return {};
        } else if constexpr (std::is_same_v<V, StoreSaveInterrupted>) {
          return std::unexpected(CoreError::storage(kSaveInterruptedText));
        } else {
          return std::unexpected(CoreError::storage(variant.text));
        }
      },
      outcome);
}

void record_save_result(AppCore& core, std::uint64_t seq, const Status& result) {
  with_persist_state(core, [seq, &result](PersistState& persist) {
    persist.saved_seq = std::max(persist.saved_seq, seq);
    if (!result) persist.last_error = PersistState::LastError{seq, result.error().display()};
    persist.busy = false;
  });
  core.save_notifier.notify_all();
}

Task<void> acquire_save_slot(std::shared_ptr<AppCore> core) {
  for (;;) {
    const auto seen = core->save_notifier.generation();
    const bool claimed = with_persist_state(*core, [](PersistState& persist) {
      if (persist.busy) return false;
      persist.busy = true;
      ++persist.requested_seq;
      return true;
    });
    if (claimed) co_return;
    co_await core->save_notifier.wait_since(seen);
  }
}

Task<std::pair<std::uint64_t, SnapshotOutcome>> write_locked_snapshot(std::shared_ptr<AppCore> core) {
  const std::uint64_t seq = requested_save_seq(*core);
  auto taken = take_snapshot(*core, true);
  auto outcome = co_await write_snapshot(core, std::move(taken));
  co_return std::pair{seq, std::move(outcome)};
}

Task<Status> run_slot_transaction(std::shared_ptr<AppCore> core, std::function<Status(WorkspaceState&)> apply,
                                  std::function<void(WorkspaceState&)> undo, RewritePolicy policy) {
  co_await acquire_save_slot(core);
  SlotHold hold(core);
  Status changed = with_workspace(*core, [&apply](WorkspaceState& workspace) { return apply(workspace); });
  if (!changed) {
    const std::uint64_t saved = with_persist_state(*core, [](PersistState& persist) { return persist.saved_seq; });
    record_save_result(*core, saved, {});
    hold.released();
    co_return changed;
  }

  auto [seq, outcome] = co_await write_locked_snapshot(core);
  if (saved_enough(outcome)) {
    (void)interpret_save_outcome(*core, *outcome);
    record_save_result(*core, seq, {});
    hold.released();
    co_return Status{};
  }
  Status first = failure_of(*core, outcome);
  const bool rewrite = policy == RewritePolicy::AfterAnyFailure || file_state_unknown(outcome);
  with_workspace(*core, [&undo](WorkspaceState& workspace) { undo(workspace); });
  if (!rewrite) {
    record_save_result(*core, seq, first);
    hold.released();
    co_return first;
  }

  auto [second_seq, second] = co_await write_locked_snapshot(core);
  if (saved_enough(second)) {
    (void)interpret_save_outcome(*core, *second);
    record_save_result(*core, second_seq, {});
    hold.released();
    co_return first;
  }
  Status unconfirmed = std::unexpected(CoreError::storage(kSaveUnconfirmedText));
  record_save_result(*core, second_seq, unconfirmed);
  hold.released();
  co_return unconfirmed;
}

namespace detail {

Status refuse_when_closing(AppCore& core) {
  const bool closing = with_run_state(core, [](RunState& run) { return run.closing; });
  if (closing) return std::unexpected(CoreError::invalid(kAppClosingText));
  return {};
}

namespace {
/// The body's task, which owns the body while it runs.
Task<Status> run_owned_body(std::function<Task<Status>()> body) { co_return co_await body(); }
}  // namespace

Task<Status> run_detached_status(std::shared_ptr<AppCore> core, std::function<Task<Status>()> body) {
  common::async::OneShotReceiver<Status> receiver = spawn_core_result(*core, run_owned_body(std::move(body)));
  auto result = co_await receiver.receive();
  if (!result) co_return std::unexpected(CoreError::storage(kSaveWorkerStoppedText));
  co_return std::move(*result);
}

}  // namespace detail

Task<void> run_background_save(std::shared_ptr<AppCore> core) {
  auto saved = co_await save_workspace(core);
  if (!saved) {
    bj::object event;
    event["type"] = page_event("storage-error");
    event["message"] = common::fmt_core_error(saved.error());
    emit_core_event(*core, std::move(event));
  }
}

void spawn_background_save(std::shared_ptr<AppCore> core) {
  auto& owner = *core;
  spawn_core_task(owner, run_background_save(std::move(core)));
}

void remove_empty_native_chat(std::vector<Chat>& chats, std::string_view chat_id) {
  std::erase_if(chats, [chat_id](const Chat& chat) {
    return chat.id == chat_id && chat.internal_native && chat.messages.empty();
  });
}

bool discard_empty_native_chat(AppCore& core, std::string_view chat_id) {
  const bool removed = with_workspace(core, [chat_id](WorkspaceState& workspace) {
    const auto before = workspace.chats.size();
    remove_empty_native_chat(workspace.chats, chat_id);
    return workspace.chats.size() != before;
  });
  if (removed && core.host) core.host->role<ChatIndexHost>().unindex_chat(chat_id);
  return removed;
}

void spawn_discard_empty_native_chat(std::shared_ptr<AppCore> core, std::string_view chat_id) {
  if (discard_empty_native_chat(*core, chat_id)) spawn_background_save(std::move(core));
}

Task<Result<std::pair<bj::value, std::optional<bj::value>>>> store_cloud_provider_summary(
    std::shared_ptr<AppCore> core, bj::value summary) {
  if (auto open = detail::refuse_when_closing(*core); !open) co_return std::unexpected(std::move(open.error()));
  auto previous = std::make_shared<std::optional<bj::value>>();
  auto apply = [summary, previous](WorkspaceState& workspace) -> Status {
    auto& settings = workspace.settings;
    if (auto* existing = settings.if_contains("cloudProviders")) {
      previous->emplace(*existing);
      *existing = summary;
    } else {
      settings["cloudProviders"] = summary;
    }
    return {};
  };
  auto undo = [summary, previous](WorkspaceState& workspace) {
    auto& settings = workspace.settings;
    auto* current = settings.if_contains("cloudProviders");
    if (!current || *current != summary) return;
    if (*previous) {
      *current = **previous;
    } else {
      settings.stable_erase("cloudProviders");
    }
  };
  std::function<Task<Status>()> body = [core, apply, undo]() {
    return run_slot_transaction(core, apply, undo, RewritePolicy::WhenUnconfirmed);
  };
  auto status = co_await detail::run_detached_status(core, std::move(body));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return std::pair{std::move(summary), std::move(*previous)};
}

Task<Status> save_chat_after_cloud_stage(std::shared_ptr<AppCore> core, std::string chat_id) {
  if (auto open = detail::refuse_when_closing(*core); !open) co_return open;
  // The chat's records changed on disk only (its attachment records); the
  // save makes the workspace that names them durable.
  std::function<Task<Status>()> body = [core, chat = std::move(chat_id)]() { return save_workspace(core); };
  co_return co_await detail::run_detached_status(core, std::move(body));
}

}  // namespace brackmoor::core
