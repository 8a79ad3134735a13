/*
 * Turns a saved entry and a call's arguments into a plan, builds from it what the user is shown,
 * asks for approval, and afterwards reads the entry again to compare it with the first copy. The
 * plan has to come first, because the approval details take their type, operation, remote path,
 * method and byte limit from it. No stage keeps state for the next: the caller holds the entry,
 * the arguments and the plan between them. A refusal comes back as an error value, so the caller
 * has to stop there itself.
 */
#include "engine/secret_actions/secret_action_checks.h"

#include "app-core/core/secret_action_lookups.h"
#include "cloud/rules/remote_path.h"
#include "common/json/json.h"
#include "engine/secret_actions/secret_lookup.h"
#include "services/vault/vault_redaction.h"

#include <array>
#include <utility>

namespace brackmoor::engine::secret_actions_unit {

namespace {

namespace bj = boost::json;
using common::CoreError;

// One connection type and the operations it supports; a row with fewer than four fills the rest
// with empty strings.
struct TypeOperations {
  std::string_view type;
  std::array<std::string_view, 4> operations;
};

constexpr std::array<TypeOperations, 4> kOperationsByType = {{
    {"ssh", {"test", "exec", "", ""}},
    {"ftps", {"test", "list", "upload", "download"}},
    {"sftp", {"test", "list", "upload", "download"}},
    {"https", {"test", "upload", "request", "download"}},
}};

// Compares exactly, case included: "ssh" with "exec" passes, "ssh" with "upload" finds its row but
// no match, and an unknown type finds no row at all.
bool operation_allowed(std::string_view type, std::string_view operation) {
  // An absent operation is read as empty text, which would otherwise match the empty places in the
  // "ssh" row.
  if (operation.empty()) return false;
  for (const TypeOperations& row : kOperationsByType) {
    if (row.type != type) continue;
    for (std::string_view allowed : row.operations) {
      if (allowed == operation) return true;
    }
  }
  return false;
}

// A missing member and one that is not a string both give empty text; for the type and the
// operation that ends in the unsupported-operation refusal.
std::string checked_text(const bj::object& members, std::string_view key) {
  const bj::value* value = members.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The reference points into the holder or at the shared null, so it must not be used after the
// holder is gone. A holder that is no object counts as having no members.
const bj::value& member_or_null(const bj::value& holder, std::string_view key) {
  static const bj::value null_value;
  const bj::object* members = holder.if_object();
  const bj::value* value = members ? members->if_contains(key) : nullptr;
  return value ? *value : null_value;
}

std::unexpected<CoreError> refusal(std::string_view text) {
  return std::unexpected(CoreError::invalid(std::string(text)));
}

}  // namespace

common::Result<SecretActionPlan> check_secret_action(const bj::value& entry, const bj::object& arguments,
                                                     std::string_view access) {
  SecretActionPlan plan;
  if (const bj::object* members = entry.if_object()) plan.connection_type = checked_text(*members, "type");
  plan.operation = checked_text(arguments, "operation");
  // A view into the plan's own string: the plan must not be moved, nor its operation reassigned,
  // while this is still read below.
  const std::string_view operation = plan.operation;
  if (!operation_allowed(plan.connection_type, operation)) return refusal(kUnsupportedOperationText);

  if (access != "ask" && access != "read" && access != "workspace" && access != "full") {
    return refusal(kInvalidAccessText);
  }
  const bool moves_or_runs = operation == "exec" || operation == "upload" || operation == "download";
  // For "read" this leaves test, list and request; a request is judged further by
  // prepare_https_request, which is given the access.
  if (access == "read" && moves_or_runs) return refusal(kReadOnlySecretsText);

  // The size counts bytes, not characters: 1,048,576 pass and one more is refused. A body that is
  // present but JSON null is refused too, since it is no string.
  if (const bj::value* body = arguments.if_contains("body")) {
    if (!body->is_string() || body->get_string().size() > kMostInlineBodyBytes) return refusal(kBodyTooLargeText);
    if (operation == "test" || operation == "upload" || operation == "download") return refusal(kBodyNotAcceptedText);
  }

  // A command that is not a string stays out of the plan, so for "exec" it is treated like an
  // absent one and refused.
  const bj::value* command = arguments.if_contains("command");
  if (command && command->is_string()) plan.command = std::string(command->get_string());
  if (operation == "exec") {
    const std::optional<std::string_view> text =
        plan.command ? std::optional<std::string_view>(*plan.command) : std::nullopt;
    if (is_invalid_ssh_command(text)) return refusal(kCommandRefusedText);
  }

  // An absent maxBytes gives 268,435,456; 0 is refused, and 536,870,912 is the largest value that
  // passes.
  auto byte_limit = read_bounded_whole_number(arguments, "maxBytes", kDefaultTransferBytes, 1, kMostTransferBytes);
  if (!byte_limit) return std::unexpected(std::move(byte_limit.error()));
  plan.byte_limit = *byte_limit;
  auto timeout = read_bounded_whole_number(arguments, "timeoutMs", kDefaultTimeoutMs, kLeastTimeoutMs, kMostTimeoutMs);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  plan.time_limit = std::chrono::milliseconds(*timeout);

  if (plan.connection_type == "https") {
    auto prepared = prepare_https_request(entry, arguments, access);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // Writes the plan's limits over those in the prepared request, so that both hold the same
    // numbers.
    prepared->byte_limit = plan.byte_limit;
    prepared->time_limit = plan.time_limit;
    // Has to be copied before the next line moves the prepared request away.
    plan.remote_target = prepared->request_path;
    plan.https = std::move(*prepared);
  } else {
    // Types other than "https" come through here, "ssh" included, so even a command needs a base
    // path and path that validate. Without text for either, the root is "/" and the path "." below
    // it.
    const bj::value& base = member_or_null(entry, "basePath");
    const bj::value* path = arguments.if_contains("path");
    const std::string_view root = base.is_string() ? std::string_view(base.get_string()) : "/";
    const std::string_view relative = path && path->is_string() ? std::string_view(path->get_string()) : ".";
    auto remote = cloud::validate_remote_path(root, relative);
    if (!remote) return refusal(cloud::fmt_cloud_error(remote.error()));
    plan.remote_target = std::move(*remote);
  }

  // These are the two operations for which the caller dereferences the plan's local path.
  if (operation == "upload" || operation == "download") {
    auto local = require_local_path(arguments.if_contains("localPath"));
    if (!local) return std::unexpected(std::move(local.error()));
    plan.local_path = std::move(*local);
  }
  return plan;
}

// Limits and remote path come from the plan, so defaults are visible: with no maxBytes given, the
// user sees 268435456. The local path, command and body are shown as the call gave them.
bj::value approval_details(const bj::value& entry, const bj::object& arguments, const SecretActionPlan& plan,
                           const UploadSnapshot* upload) {
  const auto argument = [&](std::string_view key) -> bj::value {
    const bj::value* value = arguments.if_contains(key);
    return value ? *value : bj::value();
  };
  bj::object details;
  details.emplace("tag", member_or_null(entry, "tag"));
  details.emplace("type", plan.connection_type);
  details.emplace("host", member_or_null(entry, "host"));
  details.emplace("port", member_or_null(entry, "port"));
  details.emplace("operation", plan.operation);
  details.emplace("remote", plan.remote_target);
  details.emplace("localPath", argument("localPath"));
  details.emplace("method", plan.https ? bj::value(plan.https->method) : bj::value());
  details.emplace("command", argument("command"));
  details.emplace("body", argument("body"));
  details.emplace("maxBytes", plan.byte_limit);
  if (upload != nullptr) {
    details.emplace("upload", bj::object{{"bytes", upload->bytes}, {"sha256", upload->sha256}});
  } else {
    details.emplace("upload", nullptr);
  }
  // Redacts last and over the whole object, because a secret could stand in any member, such as a
  // command that repeats the password.
  return services::redact_with_entry(bj::value(std::move(details)), entry);
}

bj::object approval_request(const std::optional<std::string>& chat_id, std::string_view project_path,
                            const bj::value& details) {
  // The tag is taken from the redacted details rather than the entry, so the title shows no more
  // than the detail does.
  const bj::value& tag = member_or_null(details, "tag");
  std::string title = "Use saved connection: ";
  title += tag.is_string() ? std::string_view(tag.get_string()) : std::string_view("Secret");
  bj::object request;
  request.emplace("chatId", chat_id ? bj::value(*chat_id) : bj::value());
  request.emplace("title", std::move(title));
  request.emplace("detail", common::json::to_pretty_string(details));
  request.emplace("path", project_path);
  return request;
}

// The requester must not be null. Holding it by value keeps it alive while the user decides.
common::async::Task<common::Status> request_action_approval(std::shared_ptr<core::ApprovalRequester> requester,
                                                            bj::object request, core::CancelHandle cancel) {
  auto asking = requester->request_approval(std::move(request), cancel);
  const bool approved = co_await std::move(asking);
  // An approval counts even if the scope was stopped meanwhile; revalidate_after_approval then
  // looks at the stop. A negative answer is checked for a stop first, so that a stopped action is
  // not reported as declined.
  if (approved) co_return common::Status{};
  if (core::is_cancelled(cancel)) co_return std::unexpected(core::cancelled_error(cancel));
  co_return std::unexpected(CoreError::invalid(std::string(kDeclinedText)));
}

common::Status recheck_action_access(const SecretActionService& service, const ActionStart& start) {
  // The shared pointer keeps the cell alive during the check; if the core is already gone, the
  // action is refused.
  const std::shared_ptr<core::CoreHandleCell> cell = service.core_cell().lock();
  if (!cell) return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  return core::recheck_action_context(*cell, core::ActionContext{.project_id = start.project_id,
                                                                 .project_path = start.project_path,
                                                                 .chat_id = start.chat_id,
                                                                 .requested_access = start.access});
}

// The entry and the arguments are references, so the caller has to keep both alive until this task
// has finished.
common::async::Task<common::Result<bj::object>> revalidate_after_approval(ActionStart start,
                                                                          SecretActionServiceHandle service,
                                                                          core::CancelHandle cancel,
                                                                          const bj::value& first,
                                                                          const bj::object& arguments) {
  if (auto live = ensure_action_may_continue(*service, cancel); !live) co_return std::unexpected(live.error());
  if (auto still = recheck_action_access(*service, start); !still) co_return std::unexpected(still.error());
  const bj::value& id = member_or_null(first, "id");
  std::optional<std::string> entry_id;
  if (id.is_string()) entry_id = std::string(id.get_string());
  auto looking = lookup_saved_secret(start.project_id, std::move(entry_id), arguments, service, cancel);
  auto fresh = co_await std::move(looking);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // Boost.JSON compares objects by members and values, not by member order, so a reordered entry
  // is unchanged while an edit to any one member counts as a change.
  const bj::object* before = first.if_object();
  if (before == nullptr || *before != *fresh) {
    co_return std::unexpected(CoreError::invalid(std::string(kEntryChangedText)));
  }
  co_return std::move(*fresh);
}

}  // namespace brackmoor::engine::secret_actions_unit
