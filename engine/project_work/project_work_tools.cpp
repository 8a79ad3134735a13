/*
 * Runs the models' project work tools. A call is looked up by name in one constant table, whose
 * row decides everything after: whether access and approval are checked, whether a store function
 * or a command tool does the work, and which events follow. Store work runs on the blocking pool
 * through dispatch_project_work_tool, which owns no checks besides cancellation and an unknown
 * name. Checks go to the command tools instead, and their answer is saved as evidence before it is
 * returned. The access gate comes before both paths, and events are sent only after success.
 */
#include "engine/project_work/project_work_tools.h"

#include "app-core/core/page_events.h"
#include "common/async/offload.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "engine/project_work/argument_readers.h"
#include "engine/project_work/project_work_schemas.h"
#include "records/project_work/work_changes.h"
#include "records/project_work/work_listing.h"
#include "records/project_work/work_readers.h"
#include "records/project_work/work_reports.h"
#include "records/record_stores/record_stores.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace brackmoor::engine::project_work_unit {

using common::CoreError;

namespace project_work_tools_detail {

/// The approval title: the tool's name without its prefix, "_" as " ", then " project work".
std::string approval_title(std::string_view name) {
  // The prefix is dropped wherever it occurs, not just at the start, because the test is repeated
  // at each position. "project_work_delete_item" loses its first 13 characters, "delete_item"
  // becomes "delete item", and the title reads "delete item project work".
  std::string stripped;
  constexpr std::string_view kPrefix = "project_work_";
  std::size_t at = 0;
  while (at < name.size()) {
    if (name.substr(at).starts_with(kPrefix)) {
      at += kPrefix.size();
      continue;
    }
    stripped += name[at] == '_' ? ' ' : name[at];
    ++at;
  }
  return stripped + " project work";
}

// What a store tool is given: the call's arguments (as given, and as an
// object), where it runs and the stores.
struct StoreCall {
  // Every member but the two views is a reference, and the views own nothing either, so a
  // StoreCall is valid only during the synchronous dispatch that builds it. A store function must
  // not keep it or hand it to another thread.
  const bj::value& arguments;
  // The same arguments when they are an object, otherwise an empty object, so readers of single
  // keys need no type test. create_report uses the raw value because it must tell null from other
  // non-objects.
  const bj::object& args;
  std::string_view chat_id;
  std::string_view project_id;
  const bj::object& reviewer;
  records::RecordStores& stores;
  const records::SavedResultLookup& lookup;
  records::ProjectWorkStore& store;
  const std::string& ref;
};

using StoreWork = Result<bj::value> (*)(const StoreCall& call);

Result<bj::value> get_item(const StoreCall& call) {
  return project_work_arguments::from_store(records::get_work_item(call.store, call.project_id, call.ref));
}

Result<bj::value> list_items(const StoreCall& call) {
  // The status goes to the store as given, whatever its type; "active" stands in only when the key
  // is absent. An explicit null is therefore passed on as null.
  const bj::value* status = call.args.if_contains("status");
  return project_work_arguments::from_store(records::list_work_items(
      call.store, call.project_id, project_work_arguments::text(call.args, "query"),
      status ? *status : bj::value("active"), project_work_arguments::count(call.args, "limit", 20),
      project_work_arguments::count(call.args, "offset", 0)));
}

Result<bj::value> report(const StoreCall& call) {
  // A string "ref" reads that one report and ignores the search keys. With no "ref", or one that
  // is not a string, the call becomes a search, so {"ref": 7, "query": "x"} searches for "x".
  if (const bj::value* given = call.args.if_contains("ref"); given && given->is_string()) {
    return project_work_arguments::from_store(
        records::get_work_report(call.store, call.project_id, given->get_string()));
  }
  return project_work_arguments::from_store(records::search_work_reports(
      call.store, call.project_id, project_work_arguments::text(call.args, "query"),
      project_work_arguments::count(call.args, "limit", 20), project_work_arguments::count(call.args, "offset", 0)));
}

Result<bj::value> update_item(const StoreCall& call) {
  // Stays a null pointer when the call has no "patch"; the store function receives that as it is.
  const bj::value* patch = call.args.if_contains("patch");
  const bj::value reviewer_value(call.reviewer);
  auto evidence = call.stores.tool_evidence;
  const std::string project(call.project_id);
  // Borrows the lookup by reference, so the check must not outlive this call. The project id is
  // copied into an owned string because the call holds it only as a view.
  records::FixEvidenceCheck check = [evidence, &lookup = call.lookup, project](const std::vector<std::string>& refs,
                                                                               const bj::object& item) {
    return records::check_fix_evidence(*evidence, lookup, project, refs, item);
  };
  return project_work_arguments::from_store(records::update_work_item_as_model(
      call.store, call.project_id, call.ref, patch, call.chat_id,
      project_work_arguments::revision(call.args, "expectedRevision"), &reviewer_value, check));
}

Result<bj::value> delete_item(const StoreCall& call) {
  const std::optional<std::int64_t> revision = project_work_arguments::revision(call.args, "expectedRevision");
  // Refused before the store is touched: a missing revision, 0 and -1 all get the same text, while
  // 3 goes on to the store. update_item differs in passing a missing revision through.
  if (!revision || *revision <= 0) return std::unexpected(CoreError::invalid(std::string(kDeleteNeedsRevisionText)));
  return project_work_arguments::from_store(records::delete_work_item(call.store, call.project_id, call.ref, revision));
}

// One body serves both closing and reopening. The status is a template argument, so each instance
// is a plain function that fits the StoreWork pointer in the table.
template <const char* Status>
Result<bj::value> set_report_status(const StoreCall& call) {
  return project_work_arguments::from_store(
      records::set_work_report_status(call.store, call.project_id, call.ref, Status));
}

// Named arrays because a string literal cannot be a template argument of pointer type.
constexpr char kClosed[] = "closed";
constexpr char kOpen[] = "open";

Result<bj::value> delete_report(const StoreCall& call) {
  return project_work_arguments::from_store(records::delete_work_report(call.store, call.project_id, call.ref));
}

Result<bj::value> create_report(const StoreCall& call) {
  // Works on a copy, since the call's arguments are const and keys are added below. Null counts as
  // an empty report request.
  bj::value request = call.arguments.is_null() ? bj::value(bj::object()) : call.arguments;
  // Arguments that cannot take the caller's keys end the worker abnormally.
  if (!request.is_object()) common::fail_internal("project work report arguments are not an object");
  bj::object& fields = request.get_object();
  // Written after the model's own keys, so these four always win: an "actor" of "user" in the
  // arguments is stored over with "model", and a report cannot name another project or chat.
  fields["projectId"] = std::string(call.project_id);
  fields["chatId"] = std::string(call.chat_id);
  fields["actor"] = "model";
  fields["reviewer"] = call.reviewer;
  return project_work_arguments::from_store(records::create_work_report(call.store, request));
}

/// One tool: its name, its store work or the command tool it runs as a
/// check, and how its call is gated and told.
struct ProjectWorkTool {
  std::string_view name;
  // Null for a tool that runs a command tool. Each row sets either this or command_tool, never
  // both, and dispatch treats a null here as an unknown tool.
  StoreWork work = nullptr;
  /// The command tool a check runs; empty for a store tool.
  std::string_view command_tool = {};
  /// A board that shows the items is told of the change.
  bool changes_board = false;
  /// Follows the chat's access policy.
  bool destructive = false;
  /// An item it leaves in progress is selected on the board.
  bool selects_started = false;
};

// The only place where a tool's behaviour is chosen. A new tool needs a row here and its name at
// the same position in kProjectWorkToolNames, or the assertion below stops the build.
constexpr std::array<ProjectWorkTool, 11> kTools{{
    {.name = "project_work_list", .work = list_items},
    {.name = "project_work_get", .work = get_item},
    {.name = "project_work_report", .work = report},
    {.name = "project_work_create_report", .work = create_report, .changes_board = true},
    {.name = "project_work_update", .work = update_item, .changes_board = true, .selects_started = true},
    {.name = "project_work_close_report",
     .work = set_report_status<kClosed>,
     .changes_board = true,
     .destructive = true},
    {.name = "project_work_reopen_report",
     .work = set_report_status<kOpen>,
     .changes_board = true,
     .destructive = true},
    {.name = "project_work_delete_report", .work = delete_report, .changes_board = true, .destructive = true},
    {.name = "project_work_delete_item", .work = delete_item, .changes_board = true, .destructive = true},
    {.name = "project_work_run_check", .command_tool = "run_command"},
    {.name = "project_work_check_status", .command_tool = "command_status"},
}};

static_assert(
    [] {
      // Compares by position at compile time. A row forgotten in the initializer has an empty name
      // and fails the comparison, and a names array shorter than the table fails too, because
      // constant evaluation rejects reading past its end.
      for (std::size_t n = 0; n < kTools.size(); ++n) {
        if (kTools.at(n).name != kProjectWorkToolNames[n]) return false;
      }
      return true;
    }(),
    "the tools' table keeps the family's order");

/// The tool of that name, byte for byte; none for another.
const ProjectWorkTool* tool_named(std::string_view name) {
  // The pointer leads into the constant table, so it stays valid for the whole run, even across a
  // co_await.
  const auto found = std::ranges::find(kTools, name, &ProjectWorkTool::name);
  return found == kTools.end() ? nullptr : &*found;
}

}  // namespace project_work_tools_detail

// Reads the same flag that gates call(), so the approval trait registered for a tool and the gate
// cannot disagree. An unknown name counts as not destructive.
bool is_destructive_project_work_tool(std::string_view name) {
  const project_work_tools_detail::ProjectWorkTool* tool = project_work_tools_detail::tool_named(name);
  return tool && tool->destructive;
}

bj::object project_work_reviewer(const core::ToolCallContext& context) {
  const core::ResolvedModel& resolved = context.model;
  std::string provider = resolved.provider.name;
  if (common::text::is_blank(provider)) provider = resolved.provider.id;
  std::string model = resolved.model.id;
  // Only a string replaces the id; a "resolvedModel" of another type is ignored. An empty string
  // still replaces it, as there is no blank test here like the one for the provider.
  if (const bj::value* named = resolved.model.extra.if_contains("resolvedModel"); named && named->is_string()) {
    model = std::string(named->get_string());
  }
  bj::object reviewer;
  reviewer["provider"] = std::move(provider);
  reviewer["model"] = std::move(model);
  reviewer["mode"] = context.scope.access;
  return reviewer;
}

Result<bj::value> dispatch_project_work_tool(std::string_view name, const bj::value& arguments,
                                             std::string_view chat_id, std::string_view project_id,
                                             const bj::object& reviewer, const core::CancelHandle& cancel,
                                             records::RecordStores& stores,
                                             const records::SavedResultLookup& lookup) {
  using namespace project_work_tools_detail;
  // Asked again although call() has already asked, because the job may have waited in the pool and
  // been cancelled meanwhile. Once the store function starts, nothing here stops it.
  if (auto live = core::ensure_not_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
  // Static so that the reference below can bind to an object that lives on, with no copy of the
  // arguments in either case.
  static const bj::object kNoArguments;
  const bj::object& args = arguments.is_object() ? arguments.get_object() : kNoArguments;
  const std::string ref = project_work_arguments::text(args, "ref");
  const ProjectWorkTool* tool = tool_named(name);
  // The two check tools are in the table but have no store work, so "project_work_run_check" sent
  // here gets the unknown-tool text just like a misspelt name.
  if (!tool || !tool->work) return std::unexpected(CoreError::invalid(std::string(kUnknownProjectWorkToolText)));
  // Dereferences the project work store without a test, so the caller must have made sure it
  // exists, as call() does.
  return tool->work(StoreCall{.arguments = arguments,
                              .args = args,
                              .chat_id = chat_id,
                              .project_id = project_id,
                              .reviewer = reviewer,
                              .stores = stores,
                              .lookup = lookup,
                              .store = *stores.project_work,
                              .ref = ref});
}

ProjectWorkTools::ProjectWorkTools(std::shared_ptr<records::RecordStores> stores, records::SavedResultLookup lookup,
                                   std::shared_ptr<core::ToolProvider> command_tools,
                                   common::async::BlockingPool& blocking_pool)
    : stores_(std::move(stores)),
      lookup_(std::move(lookup)),
      command_tools_(std::move(command_tools)),
      blocking_pool_(blocking_pool) {}

bj::array ProjectWorkTools::definitions(const core::ToolScope&) { return project_work_tool_schemas(); }

Task<Result<core::ToolOutcome>> ProjectWorkTools::call(std::string name, bj::value arguments,
                                                       core::ToolCallContext context) {
  using namespace project_work_tools_detail;
  // A call already cancelled ends here, before the user is asked for approval or any job is
  // queued.
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(std::move(live.error()));
  const ProjectWorkTool* tool = tool_named(name);
  // The gate for destructive tools. "read" is refused, "full" goes straight on, "ask" and
  // "workspace" need the user's approval, and any other word is an error, so an unknown policy
  // never lets a change through. Tools without the flag, including create_report and update, skip
  // all of this.
  if (tool && tool->destructive) {
    const std::string& access = context.scope.access;
    if (access == "read") co_return std::unexpected(CoreError::invalid(std::string(kReadOnlyChatText)));
    if (access != "full") {
      if (access != "ask" && access != "workspace") {
        co_return std::unexpected(CoreError::invalid(std::string(kInvalidAccessPolicyText)));
      }
      bj::object request;
      request["chatId"] = context.scope.chat_id;
      request["title"] = approval_title(name);
      // Copied, not moved: the same arguments are used for the work after the approval.
      request["detail"] = arguments;
      request["path"] = context.scope.project_path;
      // Stays false when the context has no one to ask, so a destructive call that needs approval
      // is then declined, not let through.
      bool approved = false;
      if (context.request_approval) {
        approved = co_await context.request_approval->request_approval(std::move(request), context.cancel);
      }
      // A refusal for a lock or a cancellation is the scope's, not the user's.
      if (auto live = core::ensure_not_cancelled(context.cancel); !live) {
        co_return std::unexpected(std::move(live.error()));
      }
      if (!approved) co_return std::unexpected(CoreError::invalid(std::string(kUserDeclinedText)));
    }
  }
  // Handled before the store test below, since a check needs the evidence store and the command
  // tools but not the project work store.
  if (tool && !tool->command_tool.empty()) {
    co_return co_await run_check(std::string(tool->command_tool), std::move(arguments), std::move(context));
  }
  // An unknown name also gets this far and is refused by dispatch, but when the store is missing
  // this error comes first.
  if (!stores_ || !stores_->project_work) {
    co_return std::unexpected(CoreError::service(std::string(kProjectWorkWorkerStoppedText)));
  }
  bj::object reviewer = project_work_reviewer(context);
  // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
  auto work = [name, arguments = std::move(arguments), chat = context.scope.chat_id,
               project = context.scope.project_id, reviewer = std::move(reviewer), cancel = context.cancel,
               stores = stores_, lookup = lookup_]() {
    return dispatch_project_work_tool(name, arguments, chat, project, reviewer, cancel, *stores, lookup);
  };
  // Two layers of failure: an empty optional means the job was lost and gave no answer, while an
  // error inside it is the tool's own and is passed on unchanged.
  std::optional<Result<bj::value>> done = co_await common::async::offload_unless_lost(blocking_pool_, std::move(work));
  if (!done) co_return std::unexpected(CoreError::service(std::string(kProjectWorkWorkerStoppedText)));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  bj::value result = std::move(**done);
  // Reached only after success, so a refused or failed change tells the board nothing. Reads skip
  // it because their rows leave changes_board false.
  if (tool && tool->changes_board && context.emit_event) {
    context.emit_event->emit_event(
        bj::object{{"type", core::page_event("project-work-updated")}, {"projectId", context.scope.project_id}});
    // Sent after the update event. It looks at the status in the returned item, not at whether the
    // status changed, so editing an item that was already "in_progress" selects it again. A result
    // without "ref" sends null.
    if (tool->selects_started) {
      const bj::object* fields = result.if_object();
      const bj::value* status = fields ? fields->if_contains("status") : nullptr;
      if (status && status->is_string() && status->get_string() == "in_progress") {
        const bj::value* ref = fields->if_contains("ref");
        context.emit_event->emit_event(
            bj::object{{"type", core::page_event("project-work-selected")}, {"ref", ref ? *ref : bj::value(nullptr)}});
      }
    }
  }
  co_return core::ToolOutcome{.result = std::move(result), .image = std::nullopt};
}

Task<Result<core::ToolOutcome>> ProjectWorkTools::run_check(std::string command_tool, bj::value arguments,
                                                            core::ToolCallContext context) {
  // Tested before the command runs, so that no command is started whose result would have nowhere
  // to be saved.
  if (!command_tools_ || !stores_ || !stores_->tool_evidence) {
    co_return std::unexpected(CoreError::service(std::string(kCheckEvidenceWorkerStoppedText)));
  }
  // Taken out now because the context is moved into the command tool's call and must not be read
  // after it.
  const std::string chat_id = context.scope.chat_id;
  auto emitter = context.emit_event;
  auto ran = co_await command_tools_->call(command_tool, std::move(arguments), std::move(context));
  // An error from the command tool itself is returned as it is, and no evidence is written for it.
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  // The command tools answer objects; anything else has nowhere to carry its
  // saved record, so nothing is saved.
  if (!ran->result.is_object()) {
    co_return std::unexpected(CoreError::service(std::string(kCheckEvidenceWorkerStoppedText)));
  }
  // Holds its own copy of the result because the original is still needed for the answer. The copy
  // is made before "savedResult" is added, so the evidence holds the command tool's answer alone.
  auto save = [store = stores_->tool_evidence, chat_id, command_tool, result = ran->result]() -> Result<bj::object> {
    auto summary = records::write_tool_evidence(*store, chat_id, command_tool, result);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return summary->to_json();
  };
  auto saved = co_await common::async::offload_unless_lost(blocking_pool_, std::move(save));
  // By now the command has run. A lost or failed save still turns the call into an error, so a
  // successful answer always carries its saved record.
  if (!saved) co_return std::unexpected(CoreError::service(std::string(kCheckEvidenceWorkerStoppedText)));
  if (!*saved) co_return std::unexpected(std::move(saved->error()));
  bj::object record = std::move(**saved);
  // The record is copied into the event first and only then moved into the answer, so this order
  // has to stay.
  if (emitter) emitter->emit_event(bj::object{{"type", core::page_event("tool-result")}, {"record", record}});
  bj::object result = std::move(ran->result.get_object());
  // Replaces a key of the same name if the command tool's answer had one.
  result["savedResult"] = std::move(record);
  co_return core::ToolOutcome{.result = std::move(result), .image = std::nullopt};
}

}  // namespace brackmoor::engine::project_work_unit
