/*
 * Answers the usage view's host calls: a cost report read from the usage ledger, two file exports,
 * and a memory snapshot joined with a usage summary. The report and CSV actions share one ledger
 * read. Both exports prepare their content first, then go through one helper that asks for a path
 * and writes on the blocking pool. The metrics action runs the shell request and the model probe
 * side by side, and turns to the ledger after both have ended and the lock and cancellation checks
 * have passed. A failure ends an action with an error, while unknown memory figures become JSON
 * null.
 */
#include "engine/usage_costs/usage_actions.h"

#include "app-core/core/app_core.h"
#include "app-core/core/core_work.h"
#include "app-core/core/readers.h"
#include "common/async/task_set.h"
#include "engine/app_lock/app_lock_operations.h"
#include "engine/link/host_requests.h"
#include "engine/pickers/file_dialogs.h"
#include "engine/pickers/file_transfer.h"
#include "engine/record_stores/project_usage_report.h"
#include "engine/usage_costs/usage_exports.h"
#include "records/record_stores/record_stores.h"
#include "records/usage_ledger/usage_cost_report.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

namespace brackmoor::engine::usage_costs_unit {

namespace {

constexpr const char* kMemoryMethod = "memory";
constexpr std::string_view kMemoryLabel = "host + agent";
constexpr std::string_view kMemoryScope = "Native host and agent service; system WebView memory is separate.";

/// A whole number of zero or more (an integer JSON kind).
std::optional<std::uint64_t> whole_number(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds are tried. 7 gives 7; -1 and 7.0 give nothing.
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// Keeps the member in the answer even when the figure is missing, negative or fractional: it is
// then null, which differs from a real 0.
bj::value whole_or_null(const bj::value* value) {
  if (const auto number = whole_number(value)) return *number;
  return nullptr;
}

// Copies the member whatever its kind, with no check that it is a number. A null `object` is
// allowed and gives null, so callers can pass an unchecked if_object() result.
bj::value copy_or_null(const bj::object* object, std::string_view key) {
  const bj::value* value = object != nullptr ? object->if_contains(key) : nullptr;
  return value != nullptr ? *value : bj::value(nullptr);
}

/// The cost report of the project the arguments name (every project for a
/// missing or non-text "projectId"); the ledger's failure as Storage.
Result<bj::object> cost_report(const UsageActionParts& parts, const bj::object& args) {
  if (!parts.stores || !parts.stores->usage_ledger) {
    return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  }
  // The view points into `args`, which must stay alive and unchanged until the ledger has been
  // read. An empty text still counts as a project id; it does not widen the report to every
  // project.
  std::optional<std::string_view> project;
  if (const bj::value* id = args.if_contains("projectId"); id != nullptr && id->is_string()) project = id->get_string();
  auto report = records::usage_cost_report(*parts.stores->usage_ledger, project);
  if (!report) return std::unexpected(std::move(report.error()));
  return std::move(*report);
}

core::HostActionOutcome reply(bj::value value) { return core::HostActionOutcome{std::move(value), {}}; }

core::HostActionOutcome saved_reply(std::string path) {
  bj::object saved;
  saved["saved"] = true;
  saved["path"] = std::move(path);
  return reply(std::move(saved));
}

/// Asks where the export goes, then writes `content` there through the
/// one export writer (no partial file on failure).
template <class ReadAnswer>
Task<Result<core::HostActionOutcome>> export_through_dialog(UsageActionParts parts, pickers_unit::DialogRequest dialog,
                                                            ReadAnswer read_answer, pickers_unit::ExportContent content,
                                                            core::CancelHandle scope) {
  // `scope` is copied here because the write below needs it too; that later use may move it.
  auto answer = co_await pickers_unit::show_dialog(parts.link, std::move(dialog), scope);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto reading = read_answer(*answer);
  // `read_answer` gives either a DialogReply, which is already the finished answer and ends the
  // action as a success with nothing written, or the chosen path as a std::string.
  if (auto* immediate = std::get_if<pickers_unit::DialogReply>(&reading)) co_return reply(std::move(immediate->value));
  std::string path = std::move(std::get<std::string>(reading));
  auto written =
      co_await pickers_unit::run_file_export_in_pieces(*parts.blocking_pool, path, std::move(content), std::move(scope));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return saved_reply(std::move(path));
}

/// Runs `work` and keeps what it gives in `out`.
template <class T>
Task<void> keep(Task<T> work, std::shared_ptr<std::optional<T>> out) {
  // If `work` throws, `out` stays empty, so the reader can tell "never finished" from a stored
  // value. The shared pointer lets the task and its reader each hold the slot.
  out->emplace(co_await std::move(work));
}

// Stands in for the probe, so that metrics_action can spawn the same pair of tasks whether or not
// there is a model to ask about.
Task<bj::value> no_model_memory() { co_return nullptr; }

}  // namespace

bj::object memory_figures(const bj::value& answer, bj::value model_memory) {
  const bj::object* shell = answer.if_object();
  // Stays null when "processes" is missing or not an array. An empty array, or one without a
  // usable size, gives 0 instead.
  bj::value app_bytes = nullptr;
  const bj::value* processes = shell != nullptr ? shell->if_contains("processes") : nullptr;
  if (processes != nullptr && processes->is_array()) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const bj::value& process : processes->get_array()) {
      const bj::object* entry = process.if_object();
      const bj::value* memory = entry != nullptr ? entry->if_contains("memory") : nullptr;
      const bj::object* figures = memory != nullptr ? memory->if_object() : nullptr;
      const auto kib = whole_number(figures != nullptr ? figures->if_contains("workingSetSize") : nullptr);
      // One unreadable entry is skipped rather than spoiling the sum: sizes 100, missing and 50
      // give 102,400 + 51,200 = 153,600 bytes.
      if (!kib) continue;
      std::uint64_t bytes = 0;
      // The builtins store the wrapped result on overflow, so it has to be replaced by the
      // maximum. A size of 2^54 would otherwise wrap to 0 bytes. The total is clamped in the same
      // way and, once at the maximum, stays there.
      if (__builtin_mul_overflow(*kib, std::uint64_t{1024}, &bytes)) bytes = kMax;
      if (__builtin_add_overflow(total, bytes, &total)) total = kMax;
    }
    app_bytes = total;
  }
  // A boost::json::object keeps insertion order, so the order of these assignments is the order of
  // the members in the answer.
  bj::object figures;
  figures["appBytes"] = std::move(app_bytes);
  figures["memoryLabel"] = kMemoryLabel;
  figures["memoryScope"] = kMemoryScope;
  figures["hostTotal"] = copy_or_null(shell, "hostTotal");
  figures["hostUsed"] = copy_or_null(shell, "hostUsed");
  figures["modelMemory"] = std::move(model_memory);
  return figures;
}

bj::value model_memory_of(const bj::value& answer, std::string_view model_id) {
  const bj::object* listing = answer.if_object();
  const bj::value* models = listing != nullptr ? listing->if_contains("models") : nullptr;
  if (models == nullptr || !models->is_array()) return nullptr;
  for (const bj::value& element : models->get_array()) {
    const bj::object* model = element.if_object();
    if (model == nullptr) continue;
    // The comparison is exact: an id of "abc" does not match a listed "abc:latest".
    auto names = [&](std::string_view key) {
      const bj::value* name = model->if_contains(key);
      return name != nullptr && name->is_string() && name->get_string() == model_id;
    };
    if (!names("name") && !names("model")) continue;
    const auto size = whole_number(model->if_contains("size"));
    // The first match settles the answer: without a usable size the result is null, and later
    // entries with the same name are not tried.
    if (!size) return nullptr;
    bj::object memory;
    memory["bytes"] = *size;
    memory["vram"] = whole_or_null(model->if_contains("size_vram"));
    memory["contextWindow"] = whole_or_null(model->if_contains("context_length"));
    return memory;
  }
  return nullptr;
}

Task<Result<core::HostActionOutcome>> usage_report_action(UsageActionParts parts, bj::object args,
                                                          core::HostActionContext) {
  auto report = cost_report(parts, args);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return reply(std::move(*report));
}

Task<Result<core::HostActionOutcome>> usage_csv_action(UsageActionParts parts, bj::object args,
                                                       core::HostActionContext context) {
  // The report comes first, so a ledger failure never opens a dialog.
  auto report = cost_report(parts, args);
  if (!report) co_return std::unexpected(std::move(report.error()));
  // The whole text is built before the dialog opens, so the file shows the ledger as it stood at
  // the request, not when the user chose a path.
  pickers_unit::ExportContent csv = pickers_unit::whole_export(usage_csv_text(bj::value(std::move(*report))));
  co_return co_await export_through_dialog(std::move(parts), pickers_unit::usage_csv_dialog(), pickers_unit::read_usage_csv_answer,
                                           std::move(csv), std::move(context.scope));
}

Task<Result<core::HostActionOutcome>> usage_pdf_action(UsageActionParts parts, bj::object args,
                                                       core::HostActionContext context) {
  // The pages are checked before any dialog opens, and laid out only while
  // the file is written, from texts the content keeps alive: the write may
  // run on after a stopped request has been answered.
  // Moved, not assigned, so the value keeps its own storage instead of being copied.
  bj::value* given = args.if_contains("pages");
  auto pages = given != nullptr ? std::make_shared<bj::value>(std::move(*given)) : std::make_shared<bj::value>(nullptr);
  // The value must already be in its shared place here, because the checked pages go on using the
  // Base64 text inside it. Missing "pages" arrive as null and are refused just like an empty list.
  auto pdf = checked_usage_pdf(*pages);
  if (!pdf) co_return std::unexpected(std::move(pdf.error()));
  auto layout = std::make_shared<const UsagePdf>(std::move(*pdf));
  pickers_unit::ExportContent content = [pages, layout](const pickers_unit::ExportPieceWriter& write) { return layout->write(write); };
  co_return co_await export_through_dialog(std::move(parts), pickers_unit::usage_pdf_dialog(), pickers_unit::read_usage_pdf_answer,
                                           std::move(content), std::move(context.scope));
}

Task<Result<core::HostActionOutcome>> metrics_action(UsageActionParts parts, bj::object, core::HostActionContext context) {
  auto core = parts.core_cell->application_core();
  if (!core) co_return std::unexpected(std::move(core.error()));
  core::ActiveChatModel active = core::active_chat_model(**core);
  // Resets the handle inside the result, not the core itself, so the handle is not held during the
  // waits below. From here on the action works from `active`, read beforehand.
  core->reset();

  // The shell's figures and the model probe run together; both are driven
  // to their end before the answer is built.
  auto shell_answer = std::make_shared<std::optional<Result<bj::value>>>();
  auto model_memory = std::make_shared<std::optional<bj::value>>();
  bj::object summary_args;
  summary_args["summary"] = true;
  Task<bj::value> probe = active.model && parts.probe_model_memory
                              ? parts.probe_model_memory(active.model->provider, active.model->model.id, context.scope)
                              : no_model_memory();
  {
    common::async::TaskSet<void> both(co_await boost::asio::this_coro::executor);
    both.spawn(keep(send_host_request(parts.link, kMemoryMethod, bj::value(std::move(summary_args)), context.scope),
                    shell_answer));
    both.spawn(keep(std::move(probe), model_memory));
    co_await both.join_all();
  }
  // The shell's answer is required, so an empty slot or an error fails the whole call. An empty
  // model slot merely becomes null below.
  if (!shell_answer->has_value()) co_return std::unexpected(CoreError::service(core::kActionUnavailableText));
  if (!**shell_answer) co_return std::unexpected(std::move((*shell_answer)->error()));
  // The app may have been locked, or the request stopped, during the wait. Both are therefore
  // checked after it and before any usage data is read.
  if (auto unlocked = app_lock_unit::ensure_host_unlocked(*parts.privacy_lock); !unlocked) {
    co_return std::unexpected(std::move(unlocked.error()));
  }
  if (auto live = core::ensure_not_cancelled(context.scope); !live) co_return std::unexpected(std::move(live.error()));

  bj::object figures =
      memory_figures(***shell_answer, model_memory->has_value() ? std::move(**model_memory) : bj::value(nullptr));
  if (!parts.stores || !parts.stores->usage_ledger) {
    co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  }
  // `active.projects` was read before the wait, so projects changed in the meantime are not
  // reflected in this summary.
  auto summary = record_stores_unit::project_usage_report(*parts.stores->usage_ledger, active.projects);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  figures["usageSummary"] = std::move(*summary);
  co_return reply(std::move(figures));
}

}  // namespace brackmoor::engine::usage_costs_unit
