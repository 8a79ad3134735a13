/*
 * Carries one action on a saved connection from the call to its result. execute_secret_action
 * takes a permit, finds the entry and passes both to run_admitted_action, which plans the action,
 * prepares files, obtains approval, checks everything again, runs the transfer and publishes a
 * download. The transfer starts only after the entry was read again and found equal, and it works
 * with that fresh copy. Blocking file work goes to a pool and shares the permit, so the permit is
 * freed when its last holder is gone. What run_admitted_action returns, result or error, is
 * redacted with the entry before it leaves.
 */
#include "engine/secret_actions/secret_action_execution.h"

#include "common/async/offload.h"
#include "common/async/timeouts.h"
#include "engine/secret_actions/secret_action_checks.h"
#include "engine/secret_actions/secret_files.h"
#include "engine/secret_actions/secret_lookup.h"
#include "engine/secret_actions/secret_transfer.h"
#include "services/vault/secret_memory.h"
#include "services/vault/vault_redaction.h"

#include <boost/system/system_error.hpp>

#include <array>
#include <utility>
#include <variant>

namespace brackmoor::engine::secret_actions_unit {

namespace {

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::Status;
using common::async::Task;

constexpr std::array<std::string_view, 10> kAllowedArguments = {
    "tag", "path", "body", "method", "command", "maxBytes", "operation", "localPath", "timeoutMs", "contentType"};

using SharedPermit = std::shared_ptr<common::async::Permit>;

Result<SharedPermit> closing_refusal() { return std::unexpected(CoreError::invalid(std::string(kActionsClosingText))); }

// One of the action's permits, raced against its scope; a closed service
// refuses at once.
Task<Result<SharedPermit>> admit_action(SecretActionService& service, const core::CancelHandle& cancel) {
  // Asked again in the handler below, because the service can close while this call waits for its
  // permit; that exception then becomes the same refusal, and others are passed on.
  if (service.permits().is_closed()) co_return closing_refusal();
  try {
    auto acquiring = service.permits().acquire();
    auto permit = co_await core::run_until_cancelled(cancel, std::move(acquiring));
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    // Shared rather than moved on, so that each file step can hold it together with the action.
    co_return std::make_shared<common::async::Permit>(std::move(*permit));
  } catch (const boost::system::system_error&) {
    if (!service.permits().is_closed()) throw;
  }
  co_return closing_refusal();
}

// One unknown name refuses the whole call: {"tag": "a", "host": "b"} fails at "host". Only names
// are looked at here; the values are checked by check_secret_action and its readers.
Status check_argument_names(const bj::value& arguments) {
  const bj::object* members = arguments.if_object();
  if (members == nullptr) return std::unexpected(CoreError::invalid(std::string(kSupplyActionText)));
  for (const auto& member : *members) {
    bool allowed = false;
    for (std::string_view name : kAllowedArguments) allowed = allowed || member.key() == name;
    if (!allowed) return std::unexpected(CoreError::invalid(std::string(kNoOverrideText)));
  }
  return {};
}

// Blocking file work of the action on the pool, holding a share of its
// permit, raced against its scope.
template <class Work>
Task<std::invoke_result_t<Work&>> run_file_step(SecretActionService& service, const core::CancelHandle& cancel,
                                                SharedPermit permit, std::string_view lost_text, Work work) {
  // The closure owns the permit share and the work. If the action stops first, work still running
  // on the pool keeps its permit until the closure is destroyed.
  auto held = [permit = std::move(permit), work = std::move(work)]() mutable { return work(); };
  auto running = common::async::offload_unless_lost(service.blocking_pool(), std::move(held));
  auto raced = co_await core::run_until_cancelled(cancel, std::move(running));
  // Three layers are opened in turn: an outer error means the scope was stopped, an empty inner
  // value means the pool lost the work, and what remains is the work's own result, passed on with
  // its own error if it has one.
  if (!raced) co_return std::unexpected(std::move(raced.error()));
  if (!*raced) co_return std::unexpected(CoreError::invalid(std::string(lost_text)));
  co_return std::move(**raced);
}

// What one action holds once it was admitted and its entry found.
struct AdmittedAction {
  // The references point into the frame of execute_secret_action, which awaits the action and so
  // outlives them.
  SecretActionCall& call;
  const bj::object& arguments;
  const bj::value& entry;
  SharedPermit permit;
};

// The transfer under the action's time limit; the action's stop is looked
// at first, then the time limit, then the transfer.
Task<Result<bj::object>> run_timed_transfer(SecretTransferCall transfer, const bj::value& entry,
                                            const core::CancelHandle& cancel, std::chrono::nanoseconds limit) {
  // Taken before the transfer is moved away, so that the stop and the timeout below can still
  // cancel it.
  const common::async::CancellationToken token = transfer.token;
  auto running = run_secret_transfer(std::move(transfer), entry);
  auto timed = common::async::with_timeout(std::move(running), limit);
  auto outcome = co_await common::async::run_until_cancelled(cancel, std::move(timed));
  // Looks at the scope even when an outcome arrived: a transfer that finishes just as the action
  // is stopped is reported as stopped and its result dropped.
  if (core::is_cancelled(cancel) || !outcome) {
    token.cancel();
    co_return std::unexpected(CoreError::invalid(std::string(kActionStoppedText)));
  }
  if (!*outcome) {
    token.cancel();
    co_return std::unexpected(CoreError::invalid(std::string(kActionTimedOutText)));
  }
  co_return std::move(**outcome);
}

// The order of the stages matters. File preparation comes before the approval, so that the user
// sees an upload's size and hash; the second look at the entry comes after it, because the entry
// may change while the user decides. A failure at any stage returns at once.
Task<Result<bj::object>> run_admitted_action(AdmittedAction action) {
  SecretActionCall& call = action.call;
  SecretActionService& service = *call.service;
  auto checked = check_secret_action(action.entry, action.arguments, call.access);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  SecretActionPlan plan = std::move(*checked);
  const bool upload = plan.operation == "upload";
  const bool download = plan.operation == "download";

  std::optional<TransferTarget> target;
  std::shared_ptr<UploadSnapshot> snapshot;
  if (upload || download) {
    // Captures copies instead of references, because the pool may still run this after the action
    // has ended. The local path is set here: check_secret_action fills it for upload and download.
    auto prepare = [folder = std::filesystem::path(call.project_path), relative = *plan.local_path, upload,
                    limit = plan.byte_limit,
                    cancel = call.cancel] { return prepare_transfer_file(folder, relative, upload, limit, cancel); };
    auto preparing = run_file_step(service, call.cancel, action.permit, kPreparationStoppedText, std::move(prepare));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The alternative that came back decides the later steps: a snapshot is verified and opened
    // for reading, a target gets a staging file opened for writing.
    if (auto* file = std::get_if<UploadSnapshot>(&*prepared))
      snapshot = std::make_shared<UploadSnapshot>(std::move(*file));
    if (auto* file = std::get_if<TransferTarget>(&*prepared)) target.emplace(std::move(*file));
  }

  const bj::value details = approval_details(action.entry, action.arguments, plan, snapshot.get());
  // A call that names an entry id is not asked about; execute_secret_action has already cut its
  // arguments down to a test of that entry.
  if (!call.entry_id) {
    // A model's action always asks first; without a way to ask, it is declined.
    if (!call.approval) co_return std::unexpected(CoreError::invalid(std::string(kDeclinedText)));
    auto asking =
        request_action_approval(call.approval, approval_request(call.chat_id, call.project_path, details), call.cancel);
    if (auto approved = co_await std::move(asking); !approved) co_return std::unexpected(std::move(approved.error()));
  }
  // Runs for calls that skipped the question too, so that every transfer uses an entry that was
  // just read again.
  const ActionStart start{call.project_id, call.project_path, call.chat_id, call.access};
  auto revalidating = revalidate_after_approval(start, call.service, call.cancel, action.entry, action.arguments);
  auto fresh = co_await std::move(revalidating);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));

  // Moves the HTTPS request out of the plan, which must not be read from there afterwards; the
  // other plan members are copied and still needed below.
  SecretTransferCall transfer{.private_file = {},
                              .https = std::move(plan.https),
                              .service = call.service,
                              .inline_body = std::nullopt,
                              .upload_length = snapshot ? snapshot->bytes : 0,
                              .cancel = call.cancel,
                              .type = plan.connection_type,
                              .operation = plan.operation,
                              .remote_path = plan.remote_target,
                              .command = plan.command,
                              .byte_limit = plan.byte_limit,
                              .token = common::async::CancellationToken()};
  if (const bj::value* body = action.arguments.if_contains("body"); body && body->is_string()) {
    transfer.inline_body = std::string(body->get_string());
  }
  std::optional<DownloadStaging> staging;
  if (snapshot) {
    // Checks the snapshot again after the wait for the approval and before it is opened. The
    // closure shares ownership, so the snapshot stays alive if the action ends while the pool
    // still works on it.
    auto verify = [snapshot, cancel = call.cancel] { return verify_upload_snapshot(*snapshot, cancel); };
    auto verifying = run_file_step(service, call.cancel, action.permit, kPreparationStoppedText, std::move(verify));
    if (auto same = co_await std::move(verifying); !same) co_return std::unexpected(std::move(same.error()));
    auto reading = open_snapshot_for_reading(*snapshot);
    if (!reading) co_return std::unexpected(std::move(reading.error()));
    transfer.private_file = std::move(*reading);
  }
  // Staging is created after the approval and the second look, so a declined download never gets
  // this far.
  if (target) {
    auto created = create_download_staging(std::move(*target));
    if (!created) co_return std::unexpected(std::move(created.error()));
    staging.emplace(std::move(*created));
    auto writing = staging_write_handle(*staging);
    if (!writing) co_return std::unexpected(std::move(writing.error()));
    transfer.private_file = std::move(*writing);
  }

  // Passed by reference into the transfer, so it has to live until the wait below is over.
  const bj::value fresh_entry(std::move(*fresh));
  auto transferring = run_timed_transfer(std::move(transfer), fresh_entry, call.cancel, plan.time_limit);
  auto outcome = co_await std::move(transferring);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // A stop that arrives after the transfer still prevents the publication of a download.
  if (auto live = ensure_action_may_continue(service, call.cancel); !live) co_return std::unexpected(live.error());
  bj::object result = std::move(*outcome);

  const bj::value* trust = result.if_contains("trustRequired");
  // A result with "trustRequired" true is returned without an added "ok" and without publishing;
  // its staging is dropped when this coroutine ends.
  if (!(trust && trust->is_bool() && trust->get_bool())) {
    if (staging) {
      // Takes its own copy of the entry, in secret storage, because the closure can outlive the
      // action.
      auto finish = [staging = std::move(*staging), entry = bj::value(action.entry, services::secret_storage()),
                     cancel = call.cancel]() mutable { return finish_download(std::move(staging), entry, cancel); };
      // Moving out of an optional leaves it engaged with a moved-from value; this empties it, so
      // that the closure is the sole holder.
      staging.reset();
      auto publishing = run_file_step(service, call.cancel, action.permit, kPublicationStoppedText, std::move(finish));
      auto published = co_await std::move(publishing);
      if (!published) co_return std::unexpected(std::move(published.error()));
      // Reports the path relative to the project, and the byte count from the publication in place
      // of any the transfer gave.
      result["localPath"] = *plan.local_path;
      result["bytes"] = *published;
    }
    // Keeps an "ok" the transfer has set, so a false one stays false.
    if (!result.contains("ok")) result["ok"] = true;
  }
  // Tag, type and operation are written last and replace members of the same name in the
  // transfer's result.
  result["tag"] = [&] {
    const bj::object* members = action.entry.if_object();
    const bj::value* tag = members ? members->if_contains("tag") : nullptr;
    return tag ? *tag : bj::value();
  }();
  result["type"] = plan.connection_type;
  result["operation"] = plan.operation;
  co_return result;
}

// The outcome is an invalid error whatever kind went in, since only the text is kept. If redaction
// gives back something other than text, a general sentence is used instead of the original.
CoreError redacted_failure(const CoreError& error, const bj::value& entry) {
  const bj::value redacted = services::redact_with_entry(bj::value(fmt_core_error(error)), entry);
  if (!redacted.is_string()) return CoreError::invalid(std::string(kActionFailedText));
  return CoreError::invalid(std::string(redacted.get_string()));
}

}  // namespace

// Takes the call by value, so it lives in this coroutine's frame while the inner steps refer to
// it. Errors before the entry is found are returned as they are, since there is no entry yet to
// redact them with.
Task<Result<bj::object>> execute_secret_action(SecretActionCall call) {
  SecretActionService& service = *call.service;
  if (auto live = ensure_action_may_continue(service, call.cancel); !live) co_return std::unexpected(live.error());
  auto admitting = admit_action(service, call.cancel);
  auto permit = co_await std::move(admitting);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  service.admit(call.cancel);

  // Also establishes that the arguments are a JSON object, which the get_object calls below rely
  // on.
  if (auto named = check_argument_names(call.arguments); !named) co_return std::unexpected(named.error());
  const ActionStart start{call.project_id, call.project_path, call.chat_id, call.access};
  if (auto still = recheck_action_access(service, start); !still) co_return std::unexpected(still.error());
  auto looking =
      lookup_saved_secret(call.project_id, call.entry_id, call.arguments.get_object(), call.service, call.cancel);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const bj::value entry(std::move(*found));
  // Whatever arguments came with an entry id are replaced: {"operation": "exec", "command": "ls"}
  // becomes the entry's own tag with operation "test", so no command, body or file is involved.
  if (call.entry_id) {
    bj::object test;
    const bj::value* tag = entry.get_object().if_contains("tag");
    test.emplace("tag", tag ? *tag : bj::value());
    test.emplace("operation", "test");
    call.arguments = std::move(test);
  }

  // The arguments are taken only now, after a possible replacement above, so the reference is to
  // the object that is really used.
  auto running = run_admitted_action(AdmittedAction{call, call.arguments.get_object(), entry, *permit});
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(redacted_failure(outcome.error(), entry));
  if (auto live = ensure_action_may_continue(service, call.cancel); !live) co_return std::unexpected(live.error());
  bj::value redacted = services::redact_with_entry(bj::value(std::move(*outcome)), entry);
  // Redaction returns a general JSON value; anything but an object is refused here, before
  // get_object is called on it.
  if (!redacted.is_object()) co_return std::unexpected(CoreError::invalid(std::string(kActionFailedText)));
  co_return std::move(redacted.get_object());
}

}  // namespace brackmoor::engine::secret_actions_unit
