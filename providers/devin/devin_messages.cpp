/*
 * Sorts each message Devin sends outside the awaited response by its "method" and "id", and turns
 * it into host events, session state or a queued reply. Text chunks do two things: they grow the
 * session's answer or thinking text, which the round later reads, and they go to the host at once
 * as events. A permission request passes through a decision, possibly a question to the user, and
 * then a choice among the options Devin itself offered. The functions share one DevinSession
 * without a lock, so they must run in the turn's own task.
 */
#include "providers/devin/devin_messages.h"

#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <string>
#include <utility>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;

constexpr std::size_t kDevinActivityChars = 200;
constexpr std::size_t kDevinApprovalDetailChars = 3000;
constexpr std::string_view kDevinToolTitle = "Devin tool";

// A member of another type than the one read counts as absent.
const bj::object* object_member(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value ? value->if_object() : nullptr;
}

std::optional<std::string_view> text_of(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

bool text_equals(const bj::object& object, std::string_view key, std::string_view expected) {
  const auto text = text_of(object, key);
  return text && *text == expected;
}

std::string chunk_text(const bj::object& update) {
  const bj::object* content = object_member(update, "content");
  if (!content) return {};
  return std::string(text_of(*content, "text").value_or(""));
}

// A JSON number may be held as signed, unsigned or double, so each kind is tested on its own. 0
// and 0.25 pass; -1, NaN, infinity and the text "5" do not.
bool usable_amount(const bj::value& amount) {
  if (amount.is_int64()) return amount.get_int64() >= 0;
  if (amount.is_uint64()) return true;
  if (amount.is_double()) return std::isfinite(amount.get_double()) && amount.get_double() >= 0;
  return false;
}

// The stored member is named "amountUsd", so another currency cannot be kept. {"amount": 0.42,
// "currency": "USD"} is stored with amountUsd 0.42, the number copied as Devin sent it; with "EUR"
// the result is empty and the caller keeps the cost it already had.
std::optional<bj::object> usable_cost(const bj::object& update) {
  const bj::object* cost = object_member(update, "cost");
  if (!cost || !text_equals(*cost, "currency", "USD")) return std::nullopt;
  const bj::value* amount = cost->if_contains("amount");
  if (!amount || !usable_amount(*amount)) return std::nullopt;
  bj::object stored;
  stored["amountUsd"] = *amount;
  stored["currency"] = "USD";
  stored["estimated"] = false;
  stored["source"] = "Devin ACP session cost";
  return stored;
}

// Runs for "tool_call" and "tool_call_update" alike, so one call can produce several activities;
// the shared call id is what ties them together. The default title is used only when "title" is
// absent or not text.
void emit_tool_activity(DevinSession& session, const bj::object& update) {
  session.tool_call_seen = true;
  native_event::Activity activity;
  activity.title = clean_cli_text(text_of(update, "title").value_or(kDevinToolTitle), kDevinActivityChars);
  activity.detail = clean_cli_text(text_of(update, "toolCallId").value_or(""), kDevinActivityChars);
  if (const auto status = text_of(update, "status")) activity.status = std::string(*status);
  // An empty id would tie unrelated activities together, so it leaves call_id unset.
  if (const auto call_id = text_of(update, "toolCallId"); call_id && !call_id->empty()) {
    activity.call_id = std::string(*call_id);
  }
  emit_native_event(*session.request.host, std::move(activity));
}

// The line is offered, not awaited, so answering does not hold up the loop that reads Devin's
// output.
common::async::Task<void> queue_reply(DevinSession& session, bj::object reply) {
  // A closed input shows up as the end of the program's output instead.
  if (!session.input) co_return;
  offer_json_line(*session.input, bj::value(std::move(reply)));
  co_return;
}

enum class DevinPermission { Allow, Reject, AskUser };

// The order of the checks matters: the session id and actions_allowed come before the access
// level, so even Full access rejects a request for another session or in a round that offers no
// tools.
DevinPermission decide_permission(const DevinSession& session, const bj::object& params) {
  // The session id is empty until "session/new" has answered, and the explicit test keeps a
  // request with an empty "sessionId" from matching it.
  if (session.session_id.empty() || !text_equals(params, "sessionId", session.session_id)) {
    return DevinPermission::Reject;
  }
  if (!session.request.actions_allowed) return DevinPermission::Reject;
  switch (session.request.access) {
    case NativeAccess::Full:
      return DevinPermission::Allow;
    // Read access decides without asking the user. Kind "search" is allowed, while "edit", a
    // missing kind or a missing toolCall is rejected.
    case NativeAccess::Read: {
      const bj::object* tool_call = object_member(params, "toolCall");
      const auto kind = tool_call ? text_of(*tool_call, "kind") : std::nullopt;
      const bool reads_only = kind && (*kind == "read" || *kind == "search" || *kind == "think");
      return reads_only ? DevinPermission::Allow : DevinPermission::Reject;
    }
    case NativeAccess::Ask:
    case NativeAccess::Workspace:
      break;
  }
  return DevinPermission::AskUser;
}

ApprovalRequest devin_approval(const DevinSession& session, const bj::object& params) {
  // The user is shown the whole toolCall as JSON text; a request without one shows "null".
  const bj::value* tool_call = params.if_contains("toolCall");
  const std::string detail = tool_call ? common::json::to_string(*tool_call) : std::string("null");
  ApprovalRequest approval;
  approval.chat_id = session.request.chat_id;
  approval.title = std::string(kDevinPermissionTitle);
  approval.detail = clean_cli_text(detail, kDevinApprovalDetailChars);
  approval.path = session.request.project_folder;
  if (const bj::object* call = object_member(params, "toolCall")) {
    if (const auto call_id = text_of(*call, "toolCallId"); call_id && !call_id->empty()) {
      approval.call_id = std::string(*call_id);
    }
  }
  return approval;
}

// The outcome object: the first option of the wanted kind when it names
// itself with a text id, else "cancelled"; no other kind is ever chosen.
bj::object permission_outcome(const bj::object& params, std::string_view wanted_kind) {
  bj::object outcome;
  if (const bj::value* options = params.if_contains("options"); options && options->is_array()) {
    // With wanted kind "allow_once" and the options allow_always "a", allow_once "b", the result
    // is selected "b". If only "a" is offered the outcome is "cancelled", so a single approval
    // does not turn into a lasting one.
    for (const bj::value& option : options->get_array()) {
      const bj::object* entry = option.if_object();
      if (!entry || !text_equals(*entry, "kind", wanted_kind)) continue;
      if (const auto option_id = text_of(*entry, "optionId")) {
        outcome["outcome"] = "selected";
        outcome["optionId"] = *option_id;
        return outcome;
      }
      break;
    }
  }
  outcome["outcome"] = "cancelled";
  return outcome;
}

}  // namespace

void apply_session_update(DevinSession& session, const bj::object& params) {
  // Until the session has an id, updates are taken whatever id they carry; afterwards one with a
  // missing or different id is dropped.
  if (!session.session_id.empty() && !text_equals(params, "sessionId", session.session_id)) return;
  const bj::object* update = object_member(params, "update");
  if (!update) return;
  const auto kind = text_of(*update, "sessionUpdate");
  if (!kind) return;
  if (*kind == "tool_call" || *kind == "tool_call_update") {
    emit_tool_activity(session, *update);
  } else if (*kind == "agent_message_chunk") {
    std::string text = chunk_text(*update);
    // The append must come before the event, because the event takes the text by move.
    session.answer_text += text;
    emit_native_event(*session.request.host, native_event::Delta{std::move(text), std::nullopt});
  } else if (*kind == "agent_thought_chunk") {
    std::string text = chunk_text(*update);
    session.thinking_text += text;
    emit_native_event(*session.request.host, native_event::Thinking{std::move(text)});
  } else if (*kind == "usage_update") {
    // Occupancy is replaced as a whole, with null for a member Devin left out, whereas the cost
    // below changes only when the update has a usable one.
    bj::object usage;
    usage["used"] = common::json::member_or_null(*update, "used");
    usage["size"] = common::json::member_or_null(*update, "size");
    usage["source"] = "ACP context occupancy";
    session.context_usage = std::move(usage);
    if (auto cost = usable_cost(*update)) session.session_cost = std::move(*cost);
  }
}

common::async::Task<void> answer_permission_request(DevinSession& session, const bj::object& message) {
  // Missing params are read as an empty object: no session id matches, so the decision is Reject,
  // and with no options the answer is "cancelled". The object is static so that the pointer stays
  // valid across the approval wait.
  static const bj::object kNoParams;
  const bj::object* params = object_member(message, "params");
  if (!params) params = &kNoParams;
  DevinPermission decision = decide_permission(session, *params);
  if (decision == DevinPermission::AskUser) {
    const bool approved =
        co_await session.request.host->request_approval(devin_approval(session, *params), session.request.cancel);
    decision = approved ? DevinPermission::Allow : DevinPermission::Reject;
  }
  bj::object result;
  result["outcome"] = permission_outcome(*params, decision == DevinPermission::Allow ? "allow_once" : "reject_once");
  // at() throws when "id" is absent, so a caller must have checked for it, as handle_devin_message
  // does.
  co_await queue_reply(session, session.peer.envelope().result(message.at("id"), std::move(result)));
}

common::async::Task<void> refuse_agent_request(DevinSession& session, const bj::value& id) {
  co_await queue_reply(session, session.peer.envelope().error(id, kDevinUnadvertisedCode, kDevinUnadvertisedText));
}

// An update is matched before the id is looked at and gets no reply. Of the rest, a message
// lacking a method or an id is ignored, and a method that is not text is refused like an unknown
// one.
common::async::Task<void> handle_devin_message(DevinSession& session, const bj::value& message) {
  const bj::object* object = message.if_object();
  if (!object) co_return;
  const bj::value* method = object->if_contains("method");
  if (method && method->is_string() && method->get_string() == "session/update") {
    if (const bj::object* params = object_member(*object, "params")) apply_session_update(session, *params);
    co_return;
  }
  const bj::value* id = object->if_contains("id");
  if (!method || !id) co_return;
  if (method->is_string() && method->get_string() == "session/request_permission") {
    co_await answer_permission_request(session, *object);
  } else {
    co_await refuse_agent_request(session, *id);
  }
}

}  // namespace brackmoor::providers
