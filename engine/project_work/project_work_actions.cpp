/*
 * Serves the work board's host methods by running synchronous store operations on the blocking
 * pool. Each row's handler starts a coroutine that settles the project, offloads the work and
 * turns the answer into an outcome; the methods in the table share run_action, which also
 * announces board changes. The export has its own coroutine, because it alternates between the
 * store, a save dialog and a file write. The handlers share one store through their copies of the
 * parts, and the blocking pool is a plain pointer that must outlive them.
 */
#include "engine/project_work/project_work_actions.h"

#include "app-core/core/page_events.h"
#include "common/async/offload.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "engine/pickers/file_dialogs.h"
#include "engine/pickers/file_transfer.h"
#include "engine/project_work/argument_readers.h"
#include "records/project_work/report_markdown.h"
#include "records/project_work/work_changes.h"
#include "records/project_work/work_listing.h"
#include "records/project_work/work_readers.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace brackmoor::engine::project_work_unit {

using common::CoreError;

namespace project_work_actions_detail {

// Kept out of the method table because the export awaits a dialog between two store reads, which a
// single synchronous operation can't do.
constexpr std::string_view kExportMethod = "project-work-export";

/// Updates the item "ref" names; without one, adds an item when `may_add`.
Result<bj::value> save_or_update(bool may_add, const bj::object& args, records::ProjectWorkStore& store,
                                 std::string_view project_id) {
  // Works on a copy, so that the members that address the request can be removed while args keeps
  // them for the reads below. For example, {"ref":"ACT-0001","expectedRevision":3,"title":"T"}
  // leaves {"title":"T"} as the change, with revision 3 passed separately.
  bj::value changes(args);
  bj::object& change_set = changes.get_object();
  change_set.erase("projectId");
  change_set.erase("ref");
  change_set.erase("expectedRevision");
  const std::optional<std::int64_t> revision = project_work_arguments::revision(args, "expectedRevision");
  // A missing, empty or non-string ref counts as no item: project-work-save then adds one, and
  // project-work-update is refused with a request to choose an item.
  if (const bj::value* ref = args.if_contains("ref"); ref && ref->is_string() && !ref->get_string().empty()) {
    return project_work_arguments::from_store(records::update_work_item_as_user(store, project_id, ref->get_string(), &changes, "", revision,
                                                        nullptr));
  }
  if (may_add) {
    return project_work_arguments::from_store(records::add_manual_work_item(store, project_id, changes, "user", ""));
  }
  return std::unexpected(CoreError::invalid(std::string(kChooseItemToUpdateText)));
}

Result<bj::value> worklist_note(const bj::object& args, records::ProjectWorkStore& store,
                                std::string_view project_id) {
  std::string selected;
  if (const bj::value* ref = args.if_contains("actionItemRef"); ref && ref->is_string()) {
    auto item = records::get_work_item(store, project_id, ref->get_string());
    // A failed lookup doesn't fail the note. The text then says that the selected item is
    // unavailable, so the turn still gets the rest of the worklist. Without a string actionItemRef
    // the section stays empty.
    if (item) {
      auto text = [&](std::string_view key) { return std::string(common::json::text_member(*item, key)); };
      selected = "Selected Action Item " + text("ref") + " (" + text("status") + "): " + text("title") +
                 "\nFinding: " + text("details") + "\nAcceptance checks: " + text("acceptance") + "\n";
    } else {
      selected = kSelectedItemUnavailableText;
    }
  }
  // Unlike the selected item, the summary is essential: its error ends the request.
  auto summary = records::work_status_summary(store, project_id);
  if (!summary) return std::unexpected(std::move(summary.error()));
  std::string note(kWorklistNoteHeading);
  // The limit applies to the selected item alone, so a long finding can't push out the summary.
  // What is cut is the end of the section, with the acceptance checks going first.
  note += common::text::truncate_scalars(selected, kSelectedItemNoteCharacters);
  note += *summary;
  return bj::value(bj::string(note));
}

/// The request's project: the context's, else a string "projectId".
Result<std::string> request_project(const bj::object& args, const core::HostActionContext& context) {
  // The context wins: a "projectId" in the arguments is not looked at when the request already
  // belongs to a project.
  if (context.project) return context.project->id;
  if (auto id = common::json::string_member(args, "projectId")) return std::string(*id);
  return std::unexpected(CoreError::invalid(core::kChooseProjectFirstText));
}

// The parts, arguments and context are taken by value because the coroutine's frame must own them
// across its suspension. The method may stay a reference, since the rows pass elements of the
// static table.
Task<Result<core::HostActionOutcome>> run_action(ProjectWorkActionParts parts, const ProjectWorkMethod& method,
                                                 bj::object args, core::HostActionContext context) {
  auto project = request_project(args, context);
  if (!project) co_return std::unexpected(std::move(project.error()));
  if (!parts.store || !parts.blocking_pool) {
    co_return std::unexpected(CoreError::service(std::string(kProjectRecordsWorkerStoppedText)));
  }
  // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
  auto work = [&method, args = std::move(args), store = parts.store, project_id = *project, cancel = context.scope]() {
    return handle_project_work_action(method, args, *store, project_id, cancel);
  };
  // The answer has two layers: an empty outer one means the pool lost the task, and the inner one
  // is the operation's own result. They are checked in that order, as the inner result exists just
  // when the outer one does.
  auto done = co_await common::async::offload_unless_lost(*parts.blocking_pool, std::move(work));
  if (!done) co_return std::unexpected(CoreError::service(std::string(kProjectRecordsWorkerStoppedText)));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  // Reached after a successful operation, so a refused change sends no event. The event's
  // projectId comes from the context; for a request that named its project in the arguments it is
  // null.
  if (method.changes_board && parts.emit_event) {
    bj::value project_id = context.project ? bj::value(bj::string(context.project->id)) : bj::value(nullptr);
    parts.emit_event(
        bj::object{{"type", core::page_event("project-work-updated")}, {"projectId", std::move(project_id)}});
  }
  co_return core::HostActionOutcome{.value = std::move(**done), .effects = {}};
}

Task<Result<core::HostActionOutcome>> run_export(ProjectWorkActionParts parts, bj::object args,
                                                 core::HostActionContext context) {
  // The arguments can't name the project here, because the dialog also needs the project's root,
  // which comes with the context.
  if (!context.project) co_return std::unexpected(CoreError::invalid(core::kChooseProjectFirstText));
  if (!parts.store || !parts.blocking_pool) {
    co_return std::unexpected(CoreError::service(std::string(kProjectRecordsWorkerStoppedText)));
  }
  const std::string project_id = context.project->id;
  const std::string id = project_work_arguments::text(args, "id");
  // The first read finds out before a dialog is shown whether the report exists, and supplies its
  // reference for the dialog.
  auto read = [store = parts.store, project_id, id] { return records::get_work_report(*store, project_id, id); };
  auto report = co_await common::async::offload_unless_lost(*parts.blocking_pool, std::move(read));
  if (!report) co_return std::unexpected(CoreError::service(std::string(kProjectRecordsWorkerStoppedText)));
  if (!*report) co_return std::unexpected(std::move(report->error()));
  std::optional<std::string_view> ref;
  // On a non-const object, operator[] inserts null for a missing member, so the is_object check
  // covers both a missing and a wrongly typed "report". The reference handed to the dialog is then
  // simply left out.
  const bj::value& fields = (**report)["report"];
  if (const bj::value* given = fields.is_object() ? fields.get_object().if_contains("ref") : nullptr;
      given && given->is_string()) {
    // A view into the report's own string. It stays valid because report lives in the coroutine's
    // frame until the export ends.
    ref = given->get_string();
  }
  auto answer = co_await pickers_unit::show_dialog(parts.link, pickers_unit::review_report_dialog(context.project->root, ref),
                                           context.scope);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto reading = pickers_unit::read_review_report_answer(*answer, *parts.privacy_lock, context.scope);
  if (!reading) co_return std::unexpected(std::move(reading.error()));
  // The reading is either a finished reply or a path. A reply is returned as the call's value, and
  // nothing is rendered or written.
  if (auto* reply = std::get_if<pickers_unit::DialogReply>(&*reading)) {
    co_return core::HostActionOutcome{.value = std::move(reply->value), .effects = {}};
  }
  std::string path = std::get<std::string>(std::move(*reading));
  // Read again: a report deleted while the dialog was open fails here.
  auto render = [store = parts.store, project_id, id] {
    return records::export_work_report_markdown(*store, project_id, id);
  };
  auto markdown = co_await common::async::offload_unless_lost(*parts.blocking_pool, std::move(render));
  if (!markdown) co_return std::unexpected(CoreError::service(std::string(kProjectRecordsWorkerStoppedText)));
  if (!*markdown) co_return std::unexpected(std::move(markdown->error()));
  auto written = co_await pickers_unit::run_file_export(*parts.blocking_pool, std::move(path), std::move(**markdown),
                                                        context.scope);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return core::HostActionOutcome{.value = bj::object{{"saved", true}}, .effects = {}};
}

Result<bj::value> list_items(const bj::object& args, records::ProjectWorkStore& store, std::string_view project_id) {
  // The status is passed on as it came, whatever its JSON kind, so judging it is left to the
  // store. Just a missing member becomes "active"; an explicit null does not.
  const bj::value* status = args.if_contains("status");
  return project_work_arguments::from_store(records::list_work_items(
      store, project_id, project_work_arguments::text(args, "query"), status ? *status : bj::value("active"),
      project_work_arguments::count(args, "limit", 20), project_work_arguments::count(args, "offset", 0)));
}

Result<bj::value> get_item(const bj::object& args, records::ProjectWorkStore& store, std::string_view project_id) {
  return project_work_arguments::from_store(
      records::get_work_item(store, project_id, project_work_arguments::text(args, "ref")));
}

Result<bj::value> search_reports(const bj::object& args, records::ProjectWorkStore& store,
                                 std::string_view project_id) {
  return project_work_arguments::from_store(records::search_work_reports(
      store, project_id, project_work_arguments::text(args, "query"), project_work_arguments::count(args, "limit", 20),
      project_work_arguments::count(args, "offset", 0)));
}

Result<bj::value> get_report(const bj::object& args, records::ProjectWorkStore& store, std::string_view project_id) {
  return project_work_arguments::from_store(
      records::get_work_report(store, project_id, project_work_arguments::text(args, "id")));
}

Result<bj::value> set_report_status(const bj::object& args, records::ProjectWorkStore& store,
                                    std::string_view project_id) {
  return project_work_arguments::from_store(records::set_work_report_status(
      store, project_id, project_work_arguments::text(args, "id"), project_work_arguments::text(args, "status")));
}

Result<bj::value> delete_report(const bj::object& args, records::ProjectWorkStore& store, std::string_view project_id) {
  return project_work_arguments::from_store(
      records::delete_work_report(store, project_id, project_work_arguments::text(args, "id")));
}

Result<bj::value> delete_item(const bj::object& args, records::ProjectWorkStore& store, std::string_view project_id) {
  return project_work_arguments::from_store(
      records::delete_work_item(store, project_id, project_work_arguments::text(args, "ref"),
                                project_work_arguments::revision(args, "expectedRevision")));
}

Result<bj::value> update_item(const bj::object& args, records::ProjectWorkStore& store, std::string_view project_id) {
  return save_or_update(false, args, store, project_id);
}

Result<bj::value> save_item(const bj::object& args, records::ProjectWorkStore& store, std::string_view project_id) {
  return save_or_update(true, args, store, project_id);
}

}  // namespace project_work_actions_detail

namespace work_ops = project_work_actions_detail;

// Members left out keep the struct's defaults: window reach, default gates and no board change. An
// operation that writes to the store needs changes_board, or the main window isn't told. The size
// is also part of the header's declaration; a table with fewer entries than 11 would still compile
// and end in rows with an empty name and a null operation.
const std::array<ProjectWorkMethod, 11> kProjectWorkMethods = {{
    // The board's listing is shown while the front end starts.
    {.name = "project-work-list", .operation = work_ops::list_items, .gates = {.before_ready = core::BeforeReady::Yes}},
    {.name = "project-work-get", .operation = work_ops::get_item},
    {.name = "project-work-reports", .operation = work_ops::search_reports},
    {.name = "project-work-report", .operation = work_ops::get_report},
    {.name = "project-work-report-status", .operation = work_ops::set_report_status, .changes_board = true},
    {.name = "project-work-report-delete", .operation = work_ops::delete_report, .changes_board = true},
    {.name = "project-work-delete", .operation = work_ops::delete_item, .changes_board = true},
    {.name = "project-work-update", .operation = work_ops::update_item, .changes_board = true},
    {.name = "project-work-save", .operation = work_ops::save_item, .changes_board = true},
    {.name = "core:project-work-get", .operation = work_ops::get_item, .reach = core::HostMethodReach::Internal},
    {.name = "core:project-work-context",
     .operation = work_ops::worklist_note,
     .reach = core::HostMethodReach::Internal},
}};

Result<bj::value> handle_project_work_action(const ProjectWorkMethod& method, const bj::object& args,
                                             records::ProjectWorkStore& store, std::string_view project_id,
                                             const core::CancelHandle& cancel) {
  // Checked on the pool's thread right before the operation, so a request cancelled while it was
  // queued leaves the store untouched. The operation gets no cancel handle and runs to its end
  // once begun.
  if (auto live = core::ensure_not_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
  return method.operation(args, store, project_id);
}

std::vector<core::HostMethodRow> project_work_host_methods(ProjectWorkActionParts parts) {
  using namespace project_work_actions_detail;
  std::vector<core::HostMethodRow> rows;
  for (const ProjectWorkMethod& method : kProjectWorkMethods) {
    core::HostMethodRow row;
    row.name = method.name;
    row.gates = method.gates;
    row.reach = method.reach;
    // Each handler copies the parts, which keeps the store alive as long as the row. The method is
    // captured by reference to its element in kProjectWorkMethods, not to a loop copy, so it stays
    // valid after this function returns.
    row.handler = [parts, &method](bj::object args, core::HostActionContext context) {
      return run_action(parts, method, std::move(args), std::move(context));
    };
    rows.push_back(std::move(row));
  }
  // The export row comes last and keeps the row type's own defaults for gates and reach.
  core::HostMethodRow export_row;
  export_row.name = kExportMethod;
  export_row.handler = [parts](bj::object args, core::HostActionContext context) {
    return run_export(parts, std::move(args), std::move(context));
  };
  rows.push_back(std::move(export_row));
  return rows;
}

}  // namespace brackmoor::engine::project_work_unit
