// The four writes and the one pipeline they share: the body, the request's
// digest, the claim of its key, one run of the backend operation by the
// owner, and the recorded reply every repeat receives.
#include "common/crypto/crypto.h"
#include "remote/routes/route_handlers.h"
#include "remote/routes/route_rules.h"
#include "remote/server/replies.h"
#include "remote/wire/json_out.h"
#include "remote/wire/readers.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brackmoor::remote::routes {

namespace async = common::async;

namespace {

// Create's label in the digest. The chat routes build theirs as this path plus chat and action, so
// equal bodies on different routes give different digests.
constexpr std::string_view kCreateLabel = "/api/v1/chats";

/// The steps every write takes before its own checks: the caller, the
/// content type, the body's size, its record and a request_id that is not nil.
template <class Record>
struct Intake {
  // Borrowed, not owned: the context must stay alive for as long as the intake is used.
  const RequestContext* caller = nullptr;
  Record record;
};

// Runs the checks in a fixed order, and the first that fails decides the error. None of them
// touches the idempotency table, so a request refused here may be corrected and sent again with
// the same request_id.
template <class Record>
std::expected<Intake<Record>, ApiError> take_body(const RemoteRequest& request,
                                                  wire::ReadResult<Record> (*read)(std::string_view)) {
  const auto context = request_context(request);
  if (!context) return std::unexpected(context.error());
  if (!declares_json(request)) return std::unexpected(errors::content_type_required);
  // Checked before parsing, so an oversized body is never read; a body of exactly the limit
  // passes.
  if (request.body.size() > kRequestBodyLimit) return std::unexpected(errors::request_too_large);
  auto record = read(request.body);
  if (!record) return std::unexpected(errors::invalid_json);
  if (record->request_id.is_nil()) return std::unexpected(errors::request_id_required);
  return Intake<Record>{*context, std::move(*record)};
}

/// SHA-256 of ["<label>",<the request as read, in its written form>].
template <class Record>
Digest request_digest(std::string_view label, const Record& record) {
  // A stop of chat C is hashed as ["/api/v1/chats/C/stop",...] with the record in place of the
  // dots. Writing the parsed record out again makes white space, key order and the spelling of the
  // UUID irrelevant.
  std::string canonical = "[";
  wire::append_string(canonical, label);
  canonical += ',';
  wire::append(canonical, record);
  canonical += ']';
  common::crypto::Sha256 hash;
  hash.update(canonical);
  return hash.finish();
}

RemoteActor writer(const RequestContext& caller, const Uuid& request_id) {
  return RemoteActor{caller.principal, request_id};
}

/// Claims the request's key: the claim when this request runs the write,
/// otherwise the reply it gets instead (a recorded one, or a refusal).
async::Task<std::expected<IdempotencyClaim, RemoteReply>> claim_key(const RouteState& routes,
                                                                    const RequestContext& caller,
                                                                    const Uuid& request_id, Digest digest) {
  // The route is left out of the key on purpose for the lookup: the same id on another route finds
  // this entry, and the differing digest turns it into request_id_reused.
  const IdempotencyKey key{caller.principal.credential_id, request_id};
  // A change only says that the entry moved on, not what the reply is, so the loop claims again to
  // find out. The time limit applies to each wait, not to all rounds together.
  while (true) {
    auto outcome = routes.table->claim(key, digest);
    // The only way out of the loop that lets the caller run the write.
    if (auto* claim = std::get_if<IdempotencyClaim>(&outcome)) co_return std::move(*claim);
    if (auto* replay = std::get_if<IdempotencyReplay>(&outcome)) {
      co_return std::unexpected(json_reply(replay->status, std::move(replay->body)));
    }
    if (std::holds_alternative<IdempotencyReused>(outcome)) {
      co_return std::unexpected(error_reply(errors::request_id_reused));
    }
    if (std::holds_alternative<IdempotencyFull>(outcome)) {
      co_return std::unexpected(error_reply(errors::idempotency_capacity));
    }
    // The other outcomes have returned by now, so this is a wait; std::get would throw on anything
    // else.
    auto wait = std::get<IdempotencyWait>(std::move(outcome));
    // Ends on a change of the entry, on the time limit or on the caller's cancellation. The last
    // two refuse only this waiter and leave the owner's claim alone.
    const WaitEnd end =
        co_await wait_for_change(std::move(wait), routes.server->timings.idempotency_wait, caller.cancel);
    if (end == WaitEnd::TimedOut) co_return std::unexpected(error_reply(errors::idempotency_timeout));
    if (end == WaitEnd::Cancelled) co_return std::unexpected(error_reply(errors::shutting_down));
  }
}

/// A claimed write on a chat, and the chat's project.
struct ChatClaim {
  // Must be kept until record_outcome has completed it; dropped earlier, it leaves the key without
  // a recorded reply.
  IdempotencyClaim claim;
  std::string project_id;
};

/// The chat must be visible to the caller (refusals unrecorded); then the
/// key is claimed with the digest of the chat's route `action`.
template <class Record>
async::Task<std::expected<ChatClaim, RemoteReply>> claim_chat_write(const RouteState& routes,
                                                                    const RequestContext& caller, std::string chat_id,
                                                                    std::string_view action, const Record& body) {
  // The lookup comes before the claim, so it also runs for repeats: a caller who can no longer see
  // the chat gets the refusal, not the recorded reply.
  auto project = co_await visible_chat(*routes.server, caller, chat_id);
  if (!project) co_return std::unexpected(error_reply(project.error()));
  // The chat id is part of the label, so one request_id used to stop both C and D does not match
  // the second time.
  const Digest digest = request_digest("/api/v1/chats/" + chat_id + std::string(action), body);
  auto claim = co_await claim_key(routes, caller, body.request_id, digest);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  co_return ChatClaim{std::move(*claim), std::move(*project)};
}

/// Records the owner's outcome for the key and sends it. A request the
/// guard already gave up on (its time limit, its client gone) records
/// nothing and ends there, leaving its claim abandoned: its backend call may
/// have ended in the same moment, and its client never saw that answer.
async::Task<RemoteReply> record_outcome(IdempotencyClaim& claim, std::expected<std::string, ApiError> outcome) {
  // Asks for the cancellation state of this very coroutine, which is separate from the cancel
  // token in the caller's context.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    // Throwing before complete is what leaves the claim abandoned; a repeat then learns that the
    // outcome is unknown.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  // Errors are recorded just like successes: a not_found from the backend is stored as 404 and
  // replayed, even if the backend would succeed by now.
  const std::uint16_t status = outcome ? std::uint16_t{200} : outcome.error().status;
  std::string body = outcome ? *outcome : error_body(outcome.error().code);
  // Recorded before the reply is returned, so a client that repeats after seeing the reply finds
  // the entry complete. The body is moved away only afterwards.
  claim.complete(status, body);
  co_return json_reply(status, std::move(body));
}

/// The selection names a model offered for the project, and an effort of it.
async::Task<std::optional<ApiError>> check_model_selection(const RouteState& routes, const RequestContext& caller,
                                                           const RemoteActor& actor, std::string project_id,
                                                           const std::optional<ModelSelection>& selection) {
  // Without a selection the backend is not asked for its models at all.
  if (!selection) co_return std::nullopt;
  auto op = routes.server->backend->list_models(actor, std::move(project_id), caller.cancel);
  const auto models = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  // A failed listing refuses the write. Since the claim is already held, the caller records this
  // error too.
  if (!models) co_return models.error();
  const auto model = std::ranges::find(*models, selection->reference, &ModelRecord::reference);
  if (model == models->end()) co_return errors::model_not_enabled;
  // A missing effort passes for any offered model; one that is given must match an entry of this
  // model, not of another.
  if (selection->effort &&
      std::ranges::find(model->allowed_efforts, *selection->effort) == model->allowed_efforts.end()) {
    co_return errors::effort_not_enabled;
  }
  co_return std::nullopt;
}

// Shared by send, steer and stop. The receipt must name exactly the chat that was addressed, or
// the caller would be told about a chat that may not be its own.
std::expected<std::string, ApiError> receipt_body(const std::expected<MutationReceipt, ApiError>& receipt,
                                                  std::string_view chat_id) {
  if (!receipt) return std::unexpected(receipt.error());
  if (receipt->chat_id != chat_id) return std::unexpected(errors::backend_scope_violation);
  return wire::to_json(*receipt);
}

// Runs only while the caller holds the claim, so whatever it returns, refusals included, becomes
// the recorded outcome. The request is taken by value and lives in this coroutine across its
// suspensions.
async::Task<std::expected<std::string, ApiError>> run_create(const RouteState& routes, const RequestContext& caller,
                                                             CreateChatRequest request) {
  const RemoteActor actor = writer(caller, request.request_id);
  if (auto refused = co_await check_model_selection(routes, caller, actor, request.project_id, request.selection)) {
    co_return std::unexpected(*refused);
  }
  auto op =
      routes.server->backend->create_chat(actor, request.project_id, request.title, request.selection, caller.cancel);
  const auto chat = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  if (!chat) co_return std::unexpected(chat.error());
  // The backend's answer is held to the same title rule as the caller's input, and must name the
  // project asked for. The chat may exist by now, but the recorded error keeps a repeat from
  // creating another.
  if (chat->project_id != request.project_id || !id_acceptable(chat->id) || !id_acceptable(chat->project_id) ||
      !title_acceptable(chat->title)) {
    co_return std::unexpected(errors::backend_scope_violation);
  }
  co_return wire::to_json(ChatCreated{*chat});
}

// The project serves only the model check; the send itself goes by chat id, and the receipt is
// compared with that id.
async::Task<std::expected<std::string, ApiError>> run_send(const RouteState& routes, const RequestContext& caller,
                                                           SendMessageRequest request, std::string chat_id,
                                                           std::string project_id) {
  const RemoteActor actor = writer(caller, request.request_id);
  if (auto refused = co_await check_model_selection(routes, caller, actor, std::move(project_id), request.selection)) {
    co_return std::unexpected(*refused);
  }
  auto op = routes.server->backend->send_message(actor, chat_id, request.content, request.selection, caller.cancel);
  const auto receipt = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  co_return receipt_body(receipt, chat_id);
}

}  // namespace

// The last parameter stays unnamed because this route has no chat in its path. Everything up to
// the digest may refuse without leaving a trace; from the claim on, the result is recorded.
async::Task<RemoteReply> create_chat_route(const RouteState& routes, RemoteRequest& request, std::string) {
  auto intake = take_body(request, &wire::read_create_chat_request);
  if (!intake) co_return error_reply(intake.error());
  const RequestContext& caller = *intake->caller;
  const CreateChatRequest& body = intake->record;
  // The scope is checked here because create has no chat whose visibility could be looked up.
  if (!caller.principal.sees_project(body.project_id)) co_return error_reply(errors::project_scope_required);
  // A missing title is allowed and reaches the backend as absent.
  if (body.title && !title_acceptable(*body.title)) co_return error_reply(errors::invalid_title);
  const Digest digest = request_digest(kCreateLabel, body);
  auto claim = co_await claim_key(routes, caller, body.request_id, digest);
  if (!claim) co_return std::move(claim.error());
  auto outcome = co_await run_create(routes, caller, body);
  // The claim lives in this coroutine's frame, so it is released without a record if the backend
  // call or this step throws.
  co_return co_await record_outcome(*claim, std::move(outcome));
}

async::Task<RemoteReply> send_message_route(const RouteState& routes, RemoteRequest& request, std::string chat_id) {
  auto intake = take_body(request, &wire::read_send_message_request);
  if (!intake) co_return error_reply(intake.error());
  const RequestContext& caller = *intake->caller;
  const SendMessageRequest& body = intake->record;
  // Comes before the chat lookup, so unacceptable content costs no backend call and leaves the
  // request_id free.
  if (!message_acceptable(body.content)) co_return error_reply(errors::invalid_message);
  auto claimed = co_await claim_chat_write(routes, caller, chat_id, "/messages", body);
  if (!claimed) co_return std::move(claimed.error());
  // Only the project is moved out; the claim stays behind for the line below.
  auto outcome = co_await run_send(routes, caller, body, chat_id, std::move(claimed->project_id));
  co_return co_await record_outcome(claimed->claim, std::move(outcome));
}

// Follows the same path as a message, but a steer carries no selection, so the project found with
// the claim goes unused and no models are listed.
async::Task<RemoteReply> steer_chat_route(const RouteState& routes, RemoteRequest& request, std::string chat_id) {
  auto intake = take_body(request, &wire::read_steer_request);
  if (!intake) co_return error_reply(intake.error());
  const RequestContext& caller = *intake->caller;
  const SteerRequest& body = intake->record;
  if (!message_acceptable(body.content)) co_return error_reply(errors::invalid_message);
  auto claimed = co_await claim_chat_write(routes, caller, chat_id, "/steer", body);
  if (!claimed) co_return std::move(claimed.error());
  // The cancel token goes both to the operation and to call_backend, so either can end when the
  // caller's context is cancelled.
  auto op = routes.server->backend->steer_chat(writer(caller, body.request_id), chat_id, body.content, caller.cancel);
  const auto receipt = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  auto outcome = receipt_body(receipt, chat_id);
  co_return co_await record_outcome(claimed->claim, std::move(outcome));
}

// The shortest of the chat writes: there is no content to check, so after the intake the
// visibility of the chat is the first thing that can refuse it.
async::Task<RemoteReply> stop_chat_route(const RouteState& routes, RemoteRequest& request, std::string chat_id) {
  auto intake = take_body(request, &wire::read_stop_request);
  if (!intake) co_return error_reply(intake.error());
  const RequestContext& caller = *intake->caller;
  const StopRequest& body = intake->record;
  auto claimed = co_await claim_chat_write(routes, caller, chat_id, "/stop", body);
  if (!claimed) co_return std::move(claimed.error());
  auto op = routes.server->backend->stop_chat(writer(caller, body.request_id), chat_id, caller.cancel);
  const auto receipt = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  // A backend error passes through unchanged, and a receipt for another chat becomes a scope
  // violation; both are recorded below.
  auto outcome = receipt_body(receipt, chat_id);
  co_return co_await record_outcome(claimed->claim, std::move(outcome));
}

}  // namespace brackmoor::remote::routes
