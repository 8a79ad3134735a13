/*
 * Takes a cloud operation from request to reply. The dispatcher handle_cloud_request checks the
 * guards, obtains the shared storage, checks again because that wait may have been long, and then
 * looks at the operation's table row. The row tells which arguments to read and whether a chat is
 * needed; chat-bound rows pass through check_chat_scope, the others go straight to read_arguments.
 * Both fill one CloudArguments, which is moved into the row's handler. Handlers dereference its
 * optionals without testing them, so a row's Reads value and its handler must agree.
 */
#include "cloud/lifecycle/cloud_request.h"

#include "cloud/errors/cloud_error.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/connection_handlers.h"
#include "cloud/lifecycle/delete_handlers.h"
#include "cloud/lifecycle/link_handlers.h"
#include "cloud/lifecycle/publish_handlers.h"
#include "cloud/lifecycle/stage_handlers.h"
#include "cloud/lifecycle/upload_handlers.h"
#include "common/async/cancelled.h"

#include <array>
#include <utility>

namespace brackmoor::cloud {

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::Status;
using common::async::Task;

namespace {

// Counted in bytes, not characters: a text of two-byte UTF-8 characters reaches the limit at 1024
// of them.
constexpr std::size_t kMostIdBytes = 2048;

// The type test must stay first, since get_string() requires a value that holds a string. A text
// of 2048 bytes passes, one of 2049 does not.
bool is_id_text(const bj::value& value) {
  return value.is_string() && !value.get_string().empty() && value.get_string().size() <= kMostIdBytes;
}

// What an operation reads of its arguments before its handler runs.
enum class Reads : std::uint8_t {
  Nothing,
  // Nothing is extracted or checked here; the handler gets the raw argument object from the
  // request instead.
  Whole,
  Id,
  IdFingerprint,
  IdFolder,
  IdSelection,
  Token,
  // Filled by check_chat_scope itself, because the refusal of an edit depends on the chat's access
  // and comes before the id and the file ids are looked at.
  Stage,
  Publish,
  DiscardTemp,
};

// The arguments an operation's handler is given, read and checked.
struct CloudArguments {
  // Set when the row's Reads value covers it, otherwise left empty. Of the optionals here, folder
  // is the one a handler must accept as empty even after a successful read.
  std::optional<std::string> id;
  std::optional<std::string> fingerprint;
  std::optional<std::string> token;
  std::optional<std::string> mode;
  std::optional<std::string> folder;
  std::vector<std::string> file_ids;
  /// For chat-bound operations: the chat's project as the core has it now.
  ChatProjectScope scope;
};

// An operation's handler, given its read arguments.
using Handler = Task<Result<bj::value>> (*)(const CloudOperationRequest& request, CloudStorage& storage,
                                            CloudArguments read);

}  // namespace

// Defined outside the unnamed namespace because the header declares it by name; callers hold
// pointers or references to rows and get the name through cloud_operation_name.
struct CloudOperation {
  std::string_view name;
  // True routes the request through check_chat_scope, which refuses a missing chat id and fills
  // the project scope. Handlers that dereference request.chat_id depend on this being true in
  // their row.
  bool chat_bound;
  Reads reads;
  Handler handler;
};

namespace {

// Reads what a row's operation takes, in its order; the first refusal is the reply.
Status read_arguments(const CloudOperation& row, const bj::object& arguments, CloudArguments& read) {
  // Writes the target after a successful read, so a refusal leaves the field empty and carries the
  // reader's error out unchanged.
  const auto take_text = [&](std::string_view key, std::optional<std::string>& into) -> Status {
    auto text = required_cloud_text(arguments, key);
    if (!text) return std::unexpected(std::move(text.error()));
    into = std::move(*text);
    return {};
  };
  const auto take_ids = [&](std::string_view key, std::size_t most) -> Status {
    auto ids = required_cloud_file_ids(arguments, key, most);
    if (!ids) return std::unexpected(std::move(ids.error()));
    read.file_ids = std::move(*ids);
    return {};
  };
  switch (row.reads) {
    case Reads::Nothing:
    case Reads::Whole:
      return {};
    case Reads::Id:
      return take_text("id", read.id);
    case Reads::IdFingerprint:
      // With both arguments missing, the reply is "Missing or invalid id.", as the fingerprint is
      // not looked at until the id has passed.
      if (auto id = take_text("id", read.id); !id) return id;
      return take_text("fingerprint", read.fingerprint);
    case Reads::IdFolder:
      if (auto id = take_text("id", read.id); !id) return id;
      // Cannot refuse: a folder given as a number counts as no folder, just like an absent one.
      read.folder = optional_cloud_folder(arguments);
      return {};
    case Reads::IdSelection:
      if (auto id = take_text("id", read.id); !id) return id;
      // A list of 101 ids is refused here with "Select up to 100 files.", before any handler sees
      // it.
      return take_ids("fileIds", kMostSelectedFiles);
    case Reads::Token:
      return take_text("token", read.token);
    case Reads::Stage:
      // Read once the chat's access is known (below).
      return {};
    case Reads::Publish:
      return take_text("id", read.id);
    case Reads::DiscardTemp:
      return take_ids("ids", kMostSelectedFiles);
  }
  return {};
}

// The guards of every step: the caller's scope, the engine's closing, the
// app lock and, where asked, the request's own cancel flag.
Status guards(const CloudOperationRequest& request, bool with_flag) {
  // Runs before the flag test, so a request that is both locked out and withdrawn is answered with
  // the lock's error rather than the cancellation.
  if (auto open = request.context->ensure_request_open(request.scope); !open) return open;
  if (with_flag && request.cancel_flag.is_cancelled()) {
    return std::unexpected(cloud_error_text(CloudErrorKind::Cancelled));
  }
  return {};
}

// The operations' handlers, each given its read arguments.
Task<Result<bj::value>> status_handler(const CloudOperationRequest&, CloudStorage& storage, CloudArguments) {
  co_return co_await cloud_connection_status(storage);
}
Task<Result<bj::value>> save_handler(const CloudOperationRequest& request, CloudStorage& storage, CloudArguments) {
  co_return co_await save_cloud_connection(storage, *request.context, request.arguments);
}
Task<Result<bj::value>> remove_handler(const CloudOperationRequest& request, CloudStorage& storage,
                                       CloudArguments read) {
  // Dereferencing is valid because the row says Reads::Id: read_arguments has either set the id or
  // ended the request with a refusal.
  co_return co_await remove_cloud_connection(storage, *request.context, std::move(*read.id));
}
Task<Result<bj::value>> test_handler(const CloudOperationRequest& request, CloudStorage& storage, CloudArguments read) {
  co_return co_await test_cloud_connection(storage, *request.context, std::move(*read.id), request.cancel_flag);
}
Task<Result<bj::value>> trust_handler(const CloudOperationRequest&, CloudStorage& storage, CloudArguments read) {
  // The cancel flag is not handed on, so a withdrawal during this call is noticed by the
  // dispatcher's closing guard, after the work has ended.
  co_return co_await trust_cloud_host_key(storage, std::move(*read.id), std::move(*read.fingerprint));
}
Task<Result<bj::value>> list_handler(const CloudOperationRequest& request, CloudStorage& storage, CloudArguments read) {
  co_return co_await list_cloud_folder(storage, *request.context, std::move(*read.id), std::move(read.folder),
                                       request.cancel_flag);
}
Task<Result<bj::value>> delete_plan_handler(const CloudOperationRequest&, CloudStorage& storage, CloudArguments read) {
  co_return co_await plan_cloud_deletion(storage, std::move(*read.id), std::move(read.file_ids));
}
Task<Result<bj::value>> delete_handler(const CloudOperationRequest& request, CloudStorage& storage,
                                       CloudArguments read) {
  co_return co_await delete_planned_cloud_files(storage, *request.context, std::move(*read.token), request.cancel_flag);
}
Task<Result<bj::value>> upload_handler(const CloudOperationRequest& request, CloudStorage& storage,
                                       CloudArguments read) {
  co_return co_await upload_to_cloud(storage, *request.context, std::move(*read.id), std::move(read.folder),
                                     request.cancel_flag, request.scope);
}
Task<Result<bj::value>> stage_handler(const CloudOperationRequest& request, CloudStorage& storage,
                                      CloudArguments read) {
  // The mode, id and file ids come from the Stage case of check_chat_scope, not from
  // read_arguments. The same function has refused requests without a chat id, which is what makes
  // the dereference below valid.
  StageRequest staging{.mode = std::move(*read.mode),
                       .connection_id = std::move(*read.id),
                       .file_ids = std::move(read.file_ids),
                       .chat_id = *request.chat_id,
                       .project = std::move(read.scope)};
  co_return co_await stage_cloud_files(storage, *request.context, std::move(staging), request.cancel_flag,
                                       request.scope);
}
Task<Result<bj::value>> publish_handler(const CloudOperationRequest& request, CloudStorage& storage,
                                        CloudArguments read) {
  co_return co_await publish_cloud_edit(storage, *request.context, std::move(*read.id), *request.chat_id,
                                        std::move(read.scope), request.cancel_flag);
}
Task<Result<bj::value>> discard_temp_handler(const CloudOperationRequest& request, CloudStorage& storage,
                                             CloudArguments read) {
  co_return co_await discard_temporary_copies(storage, *request.context, std::move(read.file_ids), *request.chat_id);
}
Task<Result<bj::value>> link_lookup_handler(const CloudOperationRequest& request, CloudStorage& storage,
                                            CloudArguments read) {
  // The chat id is passed on as an optional here. This call also fails with an error that
  // cloud_error_text must turn into a reply, so the result cannot be returned directly as in the
  // other handlers.
  auto view = co_await lookup_cloud_link(storage, std::move(*read.id), request.chat_id);
  if (!view) co_return std::unexpected(cloud_error_text(view.error()));
  co_return bj::value(std::move(*view));
}
Task<Result<bj::value>> read_handler(const CloudOperationRequest& request, CloudStorage& storage, CloudArguments read) {
  // The arguments are a by-value parameter of this coroutine, so the scope's strings live in its
  // frame until the awaited read has finished.
  co_return co_await read_cloud_attachment(storage, *request.context, std::move(*read.id), *request.chat_id,
                                           read.scope.project_id, read.scope.project_folder, request.cancel_flag,
                                           request.scope);
}

// The desktop's host methods, in their order.
constexpr std::array<CloudOperation, 13> kOperations{{
    {"cloud-status", false, Reads::Nothing, status_handler},
    {"cloud-save", false, Reads::Whole, save_handler},
    {"cloud-remove", false, Reads::Id, remove_handler},
    {"cloud-test", false, Reads::Id, test_handler},
    {"cloud-trust", false, Reads::IdFingerprint, trust_handler},
    {"cloud-list", false, Reads::IdFolder, list_handler},
    {"cloud-delete-plan", false, Reads::IdSelection, delete_plan_handler},
    {"cloud-delete", false, Reads::Token, delete_handler},
    {"cloud-upload", false, Reads::IdFolder, upload_handler},
    {"cloud-stage", true, Reads::Stage, stage_handler},
    {"cloud-publish", true, Reads::Publish, publish_handler},
    {"cloud-discard-temp", true, Reads::DiscardTemp, discard_temp_handler},
    {"cloud-link-lookup", true, Reads::Id, link_lookup_handler},
}};

// The engine's own read, which no window asks for.
constexpr CloudOperation kReadOperation{"cloud:read", true, Reads::Id, read_handler};

// Built at compile time, with its size taken from kOperations, so a new row appears here without
// further edits. The pointers stay valid because both arrays have static storage, and at() would
// turn a wrong index into a compile error.
constexpr std::array<const CloudOperation*, kOperations.size()> kDesktopOperations = [] {
  std::array<const CloudOperation*, kOperations.size()> rows{};
  for (std::size_t n = 0; n < kOperations.size(); ++n) rows.at(n) = &kOperations.at(n);
  return rows;
}();

// Chat-bound operations: the chat's scope, then the operation's own checks.
// A value means the reply is decided already.
Result<std::optional<bj::value>> check_chat_scope(const CloudOperation& row, const CloudOperationRequest& request,
                                                  CloudArguments& read) {
  // Must precede the scope lookup, which dereferences the chat id.
  if (!request.chat_id) return std::unexpected(CoreError::invalid("Choose a project chat first."));
  const auto& engine = request.context->engine();
  // Calling an empty std::function throws std::bad_function_call, so an engine without this
  // callback is answered with a refusal instead.
  if (!engine.chat_project_scope) return std::unexpected(CoreError::invalid("The application core is not available."));
  auto scope = engine.chat_project_scope(*request.chat_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Compares what the caller had in view with the scope fetched just now. A request that names no
  // expected project passes.
  if (project_scope_changed(request.expected_project, scope->project_id, scope->project_folder)) {
    return std::unexpected(CoreError::invalid("Cloud project scope changed."));
  }
  // Copied rather than moved, because the access text is still read on the next line.
  read.scope = *scope;
  // Exactly "read" restricts; "ask", "workspace" and "full" all count as able to write here.
  const bool read_only = scope->access == "read";
  switch (row.reads) {
    case Reads::Stage: {
      auto mode = required_cloud_text(request.arguments, "mode");
      if (!mode) return std::unexpected(std::move(mode.error()));
      read.mode = std::move(*mode);
      // Tested before the id is read, so a read-only chat asking to edit learns about its access
      // even if its other arguments are bad. Modes other than "edit" pass this point unjudged.
      if (*read.mode == "edit" && read_only) {
        return std::unexpected(CoreError::invalid("Editing cloud files requires project write access."));
      }
      auto id = required_cloud_text(request.arguments, "id");
      if (!id) return std::unexpected(std::move(id.error()));
      read.id = std::move(*id);
      // Staging has its own, smaller limit: nine ids are refused with "Select up to 8 files."
      auto ids = required_cloud_file_ids(request.arguments, "fileIds", kMostStagedFiles);
      if (!ids) return std::unexpected(std::move(ids.error()));
      read.file_ids = std::move(*ids);
      // Returns without reaching read_arguments, as everything for this row has been read. The
      // empty optional tells the dispatcher to run the handler.
      return std::optional<bj::value>();
    }
    case Reads::Publish: {
      if (read_only)
        return std::unexpected(CoreError::invalid("Publishing cloud edits requires project write access."));
      if (!engine.chat_running) return std::unexpected(CoreError::invalid("The application core is not available."));
      auto running = engine.chat_running(*request.chat_id);
      if (!running) return std::unexpected(std::move(running.error()));
      // Asked after the access check, so a read-only chat is refused without querying its run
      // state.
      if (*running) {
        return std::unexpected(CoreError::invalid("Wait until this chat finishes before publishing its edited file."));
      }
      break;
    }
    case Reads::DiscardTemp: {
      const bj::value* ids = request.arguments.if_contains("ids");
      // An absent, null or empty list leaves nothing to discard, so the reply is true and the
      // handler never runs. Any other value, such as a string, goes on to read_arguments and is
      // refused there.
      if (!ids || ids->is_null() || (ids->is_array() && ids->get_array().empty())) {
        return std::optional<bj::value>(bj::value(true));
      }
      break;
    }
    // Rows that read a plain id, the link lookup and the engine's read, need no more than the
    // scope checks above.
    default:
      break;
  }
  // Common end for the rows that did not return from the switch; their arguments are judged after
  // scope, access and run state.
  if (auto done = read_arguments(row, request.arguments, read); !done) return std::unexpected(std::move(done.error()));
  return std::optional<bj::value>();
}

}  // namespace

// The key becomes part of the message, so a bad token yields "Missing or invalid token." The text
// is copied and does not depend on the argument object afterwards.
Result<std::string> required_cloud_text(const bj::object& arguments, std::string_view key) {
  const bj::value* value = arguments.if_contains(key);
  if (!value || !is_id_text(*value)) {
    return std::unexpected(CoreError::invalid("Missing or invalid " + std::string(key) + "."));
  }
  return std::string(value->get_string());
}

Result<std::vector<std::string>> required_cloud_file_ids(const bj::object& arguments, std::string_view key,
                                                         std::size_t most) {
  const bj::value* value = arguments.if_contains(key);
  if (!value || !value->is_array()) return std::unexpected(CoreError::invalid("Select cloud files first."));
  const bj::array& list = value->get_array();
  // Checked before reserving, which keeps the allocation within the limit. An empty list and an
  // overlong one get the same message.
  if (list.empty() || list.size() > most) {
    return std::unexpected(CoreError::invalid("Select up to " + std::to_string(most) + " files."));
  }
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const bj::value& entry : list) {
    // One bad entry refuses the whole list; no partial selection is returned. Duplicates are kept
    // as they came.
    if (!is_id_text(entry)) return std::unexpected(CoreError::invalid("Invalid cloud file selection."));
    ids.emplace_back(entry.get_string());
  }
  return ids;
}

std::optional<std::string> optional_cloud_folder(const bj::object& arguments) {
  const bj::value* value = arguments.if_contains("folder");
  // Unlike the required texts, an empty string is accepted and returned as a present value,
  // distinct from none.
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

bool project_scope_changed(const std::optional<ExpectedProject>& expected, std::string_view project_id,
                           std::string_view project_folder) {
  // Expecting id "p1" with folder "/a" while the chat now has "p1" with "/b" gives true: either
  // difference is enough.
  return expected && (expected->id != project_id || expected->folder != project_folder);
}

std::string_view cloud_operation_name(const CloudOperation& operation) { return operation.name; }

// The span views a static array, so callers may keep it for the life of the program.
std::span<const CloudOperation* const> desktop_cloud_operations() { return kDesktopOperations; }

const CloudOperation& cloud_read_operation() { return kReadOperation; }

// The request is taken by value so that the coroutine frame owns it; handlers hold a reference to
// it across their own suspensions.
Task<Result<bj::value>> handle_cloud_request(CloudOperationRequest request) {
  if (auto open = guards(request, true); !open) co_return std::unexpected(std::move(open.error()));
  auto storage = co_await request.context->cloud_storage(request.scope);
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  // Opening the storage may have suspended for a while, in which the app can have locked or begun
  // closing. The cancel flag is left to the handlers and the last guard.
  if (auto open = guards(request, false); !open) co_return std::unexpected(std::move(open.error()));

  const CloudOperation* row = request.operation;
  if (!row) co_return std::unexpected(CoreError::invalid("Unknown cloud operation."));
  CloudArguments read;
  if (row->chat_bound) {
    auto checked = check_chat_scope(*row, request, read);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The inner optional holds a finished reply, which is returned without running the handler.
    if (*checked) co_return std::move(**checked);
  } else if (auto done = read_arguments(*row, request.arguments, read); !done) {
    co_return std::unexpected(std::move(done.error()));
  }

  // The local shared pointer keeps the storage alive while the handler works on the plain
  // reference.
  auto answered = co_await row->handler(request, **storage, std::move(read));
  // A handler's error is returned as it is, before the last guard, so a lock or cancellation does
  // not replace it.
  if (!answered) co_return answered;
  // A value finished after the app locked or the request was withdrawn is
  // dropped; what the handler did stays done.
  if (auto open = guards(request, true); !open) co_return std::unexpected(std::move(open.error()));
  co_return answered;
}

}  // namespace brackmoor::cloud
