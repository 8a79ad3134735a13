/*
 * Checks each file tool call a model makes and runs the file work on a blocking pool.
 * FileToolProvider::call tests cancellation, the tool name and the chat's access in that order,
 * and a writing tool in an "ask" chat then waits for the user's answer before any work is queued.
 * The worker gets its own copies of what it needs and calls files::run_file_tool. Refusals decided
 * here are invalid errors, while a refusal by the file engine or a lost worker comes back as a
 * service error.
 */
#include "engine/file_tools/file_tools.h"

#include "app-core/core/page_events.h"
#include "common/async/offload.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>

namespace brackmoor::engine::file_tools_unit {

using common::CoreError;
using common::Status;

namespace file_tools_detail {

/// The definitions as the model sees them, parsed once.
constexpr std::string_view kFileToolDefinitions = R"([
{"name":"edit_file","description":"Replace one exact text match in a project file, preserving other contents. Ambiguous/missing text or a stale expected SHA-256 is rejected. Read with include_metadata first when editing.",
 "parameters":{"type":"object","properties":{
   "path":{"type":"string","description":"Relative file path"},
   "old_text":{"type":"string","description":"Exact existing text; must be nonempty"},
   "new_text":{"type":"string","description":"Replacement text"},
   "expected_sha256":{"type":"string","description":"Optional SHA-256 from a recent read"}},
  "required":["path","old_text","new_text"],"additionalProperties":false}},
{"name":"list_files","description":"List a project directory, excluding hidden directories and dependencies.",
 "parameters":{"type":"object","properties":{
   "path":{"type":"string","description":"Relative directory, defaults to ."}},
  "required":[],"additionalProperties":false}},
{"name":"read_file","description":"Read a UTF-8 project file (maximum 256 KB).",
 "parameters":{"type":"object","properties":{
   "path":{"type":"string","description":"Relative file path"},
   "start_line":{"type":"integer","minimum":1},
   "end_line":{"type":"integer","minimum":1},
   "include_metadata":{"type":"boolean"}},
  "required":["path"],"additionalProperties":false}},
{"name":"search_files","description":"Search literal text in project files. Skips dependencies and hidden directories.",
 "parameters":{"type":"object","properties":{
   "query":{"type":"string","description":"Literal search text"}},
  "required":["query"],"additionalProperties":false}},
{"name":"write_file","description":"Create or replace a UTF-8 project file. Requires host permission.",
 "parameters":{"type":"object","properties":{
   "path":{"type":"string","description":"Relative file path"},
   "content":{"type":"string","description":"Complete new contents"}},
  "required":["path","content"],"additionalProperties":false}}
])";

const bj::array& parsed_definitions() {
  // Parsed on the first call; C++ makes the initialization of a local static thread-safe. value()
  // and as_array() throw if the text is not a JSON array, so a slip in the literal shows at first
  // use and not at build time.
  static const bj::array definitions = common::json::parse(kFileToolDefinitions).value().as_array();
  return definitions;
}

// An unknown name counts as not writing, so this test alone cannot turn one away; call() runs
// is_file_tool first.
bool is_writing_tool(std::string_view name) {
  const files::FileToolName* tool = files::find_file_tool(name);
  return tool != nullptr && tool->writes;
}

/// A text argument, or the empty text when it is missing or not a text.
std::string_view text_argument(const bj::value& arguments, std::string_view key) {
  // Arguments may be any JSON value, and if_object gives null for a non-object where as_object
  // would throw. The result is a view, so callers copy it into strings of their own while
  // `arguments` is alive.
  const bj::object* object = arguments.if_object();
  return object != nullptr ? common::json::text_member(*object, key) : std::string_view();
}

/// What the user is shown before a write or edit of an "ask" chat.
bj::object approval_request(std::string_view name, const bj::value& arguments, const core::ToolScope& scope) {
  // Any name but write_file is worded as an edit, so a further writing tool would need a branch
  // here. For edit_file with path "a.txt", old_text "old" and new_text "new", the title is "Edit
  // a.txt" and the detail shows "old" and "new" under their headings.
  const bool write = name == files::kWriteFileTool;
  std::string title = write ? "Write " : "Edit ";
  title += text_argument(arguments, "path");
  std::string detail;
  if (write) {
    detail = text_argument(arguments, "content");
  } else {
    detail = "Replace exactly:\n";
    detail += text_argument(arguments, "old_text");
    detail += "\n\nWith:\n";
    detail += text_argument(arguments, "new_text");
  }
  bj::object request;
  request.emplace("chatId", scope.chat_id);
  request.emplace("title", title);
  request.emplace("detail", detail);
  request.emplace("path", scope.project_path);
  return request;
}

/// Whether the user approved; the scope's cancellation counts before a decline.
Task<Status> ask_approval(std::string_view name, const bj::value& arguments, const core::ToolCallContext& context) {
  // Starts out false, so a context without a requester ends as a decline: a change nobody can be
  // asked about is not made.
  bool approved = false;
  if (context.request_approval) {
    bj::object request = approval_request(name, arguments, context.scope);
    approved = co_await context.request_approval->request_approval(std::move(request), context.cancel);
  }
  // Looked at before the answer, because a wait ended by cancellation also leaves `approved`
  // false. In the other order a stopped call would be reported as declined by the user.
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return live;
  if (!approved) co_return std::unexpected(CoreError::invalid(kUserDeclinedText));
  co_return Status{};
}

}  // namespace file_tools_detail

// The match is exact, including case: "full" gives Free but "Full" gives none, which call() turns
// into a refusal and not into some default access.
std::optional<files::ToolAccess> file_tool_access(std::string_view access) {
  if (access == "read") return files::ToolAccess::ReadOnly;
  if (access == "ask") return files::ToolAccess::Approval;
  if (access == "workspace" || access == "full") return files::ToolAccess::Free;
  return std::nullopt;
}

FileToolProvider::FileToolProvider(std::filesystem::path data_folder, common::async::BlockingPool& blocking_pool)
    : data_folder_(std::move(data_folder)), blocking_pool_(blocking_pool) {}

bj::array FileToolProvider::definitions(const core::ToolScope&) { return file_tools_detail::parsed_definitions(); }

Task<Result<core::ToolOutcome>> FileToolProvider::call(std::string name, bj::value arguments,
                                                       core::ToolCallContext context) {
  using namespace file_tools_detail;
  // Comes first so that a cancelled scope wins over the other errors, even over an unknown tool
  // name.
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(live.error());
  if (!files::is_file_tool(name)) co_return std::unexpected(CoreError::invalid(kUnknownFilesystemToolText));
  const auto access = file_tool_access(context.scope.access);
  if (!access) co_return std::unexpected(CoreError::invalid(kInvalidAccessPolicyText));

  // Turns true only after the user's yes. It stays false for reading tools and for chats with free
  // access, where the access code tells the file engine that no approval was needed.
  bool approved = false;
  if (is_writing_tool(name)) {
    if (*access == files::ToolAccess::ReadOnly) {
      co_return std::unexpected(CoreError::invalid(files::kReadOnlyAccessText));
    }
    if (*access == files::ToolAccess::Approval) {
      if (auto answer = co_await ask_approval(name, arguments, context); !answer) {
        co_return std::unexpected(answer.error());
      }
      approved = true;
    }
  }
  // The last look before the work is queued; from here on the work learns of a cancellation
  // through the check captured below.
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(live.error());

  // Runs on a pool thread, so it captures values and no reference to this provider. `arguments` is
  // moved in and must not be read afterwards; the approval request, which needs it, has been built
  // by now.
  auto work = [project_folder = context.scope.project_path, data_folder = data_folder_, approved, access = *access,
               name, arguments = std::move(arguments), cancel = core::cancel_check(context.cancel)] {
    return files::run_file_tool(project_folder, data_folder, approved, access, name, arguments, cancel);
  };
  // Two layers: an empty optional means the worker gave no answer, while an expected holding an
  // error means the file engine answered with a refusal.
  std::optional<std::expected<files::FileToolOutput, files::FileError>> output;
  try {
    output = co_await common::async::offload(blocking_pool_, std::move(work));
  } catch (const boost::system::system_error&) {
    // The wait was aborted: the pool stopped before the worker ran.
  } catch (...) {
    // The worker ended abnormally: reported, and answered as lost.
    common::report_exception(std::current_exception());
  }
  if (!output) co_return std::unexpected(CoreError::service(kFilesystemWorkerStoppedText));
  if (!*output) co_return std::unexpected(CoreError::service(std::move(output->error().message)));

  // The file work is done by now, so a context without an emitter loses only the notice, not the
  // change itself.
  if (output->value().change && context.emit_event) {
    bj::object event;
    event.emplace("type", core::page_event("file-change"));
    event.emplace("change", files::serialize_file_change(*output->value().change));
    context.emit_event->emit_event(std::move(event));
  }
  co_return core::ToolOutcome{.result = std::move(output->value().result), .image = std::nullopt};
}

}  // namespace brackmoor::engine::file_tools_unit
