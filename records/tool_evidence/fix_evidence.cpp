/*
 * Decides whether cited saved results back up a claim that an item is fixed. Each reference goes
 * through the caller's lookup for its summary, which yields the tool, the time and the owning
 * chat; then the store's first page of that result is parsed and judged by its fields. The cheap
 * checks on the summary come before the read, and the first refusal ends the run. No state is kept
 * between calls.
 */
#include "records/tool_evidence/fix_evidence.h"

#include "common/json/json.h"
#include "common/text/time.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <array>

namespace brackmoor::records {

namespace bj = boost::json;

namespace fix_evidence_detail {

// The declared size must equal the number of names: a larger one would leave empty entries, and
// those would match an empty tool name.
constexpr std::array<std::string_view, 13> kBookkeepingTools = {
    "read_tool_result",       "list_tool_results",     "search_current_chat",      "search_project_chats",
    "search_project_memory",  "learn_project_memory",  "project_memory_handoff",   "record_project_outcome",
    "recommend_project_worker", "agent_list",          "agent_spawn",              "secret_list",
    "update_plan"};
constexpr std::array<std::string_view, 8> kUnfinishedStatuses = {
    "failed", "running", "stopped", "stopping", "starting", "timed-out", "cancelled", "interrupted"};

/// True, a non-zero number (NaN included), a non-empty string, any array or object.
bool is_set(const bj::value* value) {
  if (!value) return false;
  switch (value->kind()) {
    case bj::kind::bool_: return value->get_bool();
    case bj::kind::int64: return value->get_int64() != 0;
    case bj::kind::uint64: return value->get_uint64() != 0;
    case bj::kind::double_: return !(value->get_double() == 0.0);
    case bj::kind::string: return !value->get_string().empty();
    case bj::kind::array:
    case bj::kind::object: return true;
    default: return false;
  }
}

// Only a real JSON false counts, so {"ok":0}, {"ok":null} and a missing field are no failure.
bool is_false(const bj::value* value) { return value && value->is_bool() && !value->get_bool(); }

std::optional<double> number(const bj::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  if (value->is_double()) return value->get_double();
  return std::nullopt;
}

// Unlike is_set, this ignores other kinds, so {"code":"E1"} or {"code":true} does not count as a
// failure.
bool nonzero_number(const bj::value* value) {
  if (!value) return false;
  if (value->is_int64()) return value->get_int64() != 0;
  if (value->is_uint64()) return value->get_uint64() != 0;
  if (value->is_double()) return !(value->get_double() == 0.0);
  return false;
}

/// Whether the outcome shows a failure or a run that did not finish.
bool shows_failure(const bj::value& outcome) {
  const bj::object* fields = outcome.if_object();
  // Text and arrays have no fields to judge, so they pass as outcomes.
  if (!fields) return false;
  auto member = [&](std::string_view key) { return fields->if_contains(key); };
  if (is_set(member("error")) || is_set(member("isError"))) return true;
  if (is_false(member("ok")) || is_false(member("success"))) return true;
  const bj::value* status = member("status");
  if (const bj::value* type = member("type"); type && type->is_string() && type->get_string() == "https") {
    // 204 passes and 404 fails; a status that is no number skips the range test and falls to the
    // word list below.
    if (auto code = number(status); code && !(*code >= 200 && *code < 300)) return true;
  }
  if (status && status->is_string()) {
    for (std::string_view unfinished : kUnfinishedStatuses) {
      if (status->get_string() == unfinished) return true;
    }
  }
  return nonzero_number(member("code")) || nonzero_number(member("exitCode"));
}

}  // namespace fix_evidence_detail

bool is_bookkeeping_tool(std::string_view tool) {
  if (tool.starts_with("project_work_")) return true;
  for (std::string_view name : fix_evidence_detail::kBookkeepingTools) {
    if (name == tool) return true;
  }
  return false;
}

common::Status check_fix_evidence(ToolEvidenceStore& store, const SavedResultLookup& lookup,
                                  std::string_view project_id, const std::vector<std::string>& references,
                                  const bj::object& item) {
  using namespace fix_evidence_detail;
  if (references.empty() || references.size() > 20)
    return std::unexpected(common::CoreError::storage(std::string(kAttachEvidenceText)));
  const bj::value* updated = item.if_contains("updatedAt");
  std::optional<std::int64_t> updated_ms;
  if (updated && updated->is_string()) updated_ms = common::text::parse_rfc3339_ms(updated->get_string());
  // A missing, non-text or unreadable time all end here, before any reference is looked up.
  if (!updated_ms) return std::unexpected(common::CoreError::storage(std::string(kNoItemTimestampText)));
  for (const std::string& reference : references) {
    // An empty std::function would throw when called, so an unset lookup is treated as finding
    // nothing.
    std::optional<bj::value> summary = lookup ? lookup(project_id, reference) : std::nullopt;
    if (!summary || !summary->is_object())
      return std::unexpected(common::CoreError::storage(std::string(kEvidenceOtherProjectText)));
    const bj::object& fields = summary->get_object();
    if (const bj::value* tool = fields.if_contains("tool");
        tool && tool->is_string() && is_bookkeeping_tool(tool->get_string())) {
      return std::unexpected(common::CoreError::storage(std::string(kBookkeepingEvidenceText)));
    }
    const bj::value* at = fields.if_contains("at");
    std::optional<std::int64_t> at_ms;
    if (at && at->is_string()) at_ms = common::text::parse_rfc3339_ms(at->get_string());
    // The null test must come first, as the comparison dereferences. An equal millisecond is
    // accepted; one earlier is stale.
    if (!at_ms || *at_ms < *updated_ms)
      return std::unexpected(common::CoreError::storage(std::string(kStaleEvidenceText)));
    const bj::value* chat = fields.if_contains("chatId");
    if (!chat || !chat->is_string())
      return std::unexpected(common::CoreError::storage(std::string(kMissingEvidenceOwnerText)));
    // One page from the start is all that is read. A longer object or string arrives cut, no
    // longer parses, and is refused as uncheckable.
    auto page = read_tool_evidence(store, reference, chat->get_string(), 0, kToolEvidenceMaxPage);
    // The reader's own error passes through, so callers see its exact text.
    if (!page) return std::unexpected(std::move(page.error()));
    auto outcome = common::json::parse(page->content);
    if (!outcome) return std::unexpected(common::CoreError::storage(std::string(kUncheckableEvidenceText)));
    if (shows_failure(*outcome)) return std::unexpected(common::CoreError::storage(std::string(kFailedEvidenceText)));
  }
  return {};
}

}  // namespace brackmoor::records
