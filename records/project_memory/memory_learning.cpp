/*
 * Decides whether something seen in a chat or a command run becomes a project memory, and writes
 * it if so. User messages pass text filters, the learning switch and the removal checks before a
 * direct INSERT; quotes and observed operations are checked here and then handed to
 * save_memory_record with a rewritten copy of the request. The switch governs messages and
 * operations, but quotes are saved without reading it. Messages and quotes are compared with
 * removed memories through the same normalised hash. Each path looks up earlier records before it
 * writes, so a repeat normally adds nothing.
 */
#include "records/project_memory/memory_learning.h"

#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "records/chat_search/chat_row_map.h"
#include "records/chat_search/memory_record.h"
#include "records/chat_search/memory_text.h"
#include "records/project_memory/memory_listing.h"
#include "records/project_memory/memory_save.h"
#include "records/project_memory/memory_sql.h"
#include "records/project_memory/memory_state.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <utility>

namespace brackmoor::records {
namespace {

using memory_sql::refused;

namespace bj = boost::json;
using common::sqlite::Connection;

// Entries must be lower case, since they are compared with lowered text. The trailing spaces
// matter: "remember " does not match "remembered". Keep the array size equal to the number of
// entries, because a spare element would be an empty prefix, which matches every text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kLearnedPrefixes = {{
    {"user-approved outcome:", "outcome"},
    {"approved outcome:", "outcome"},
    {"user-approved recommendation:", "recommendation"},
    {"approved recommendation:", "recommendation"},
    {"handoff:", "handoff"},
    {"handoff fact:", "handoff"},
    {"decision:", "decision"},
    {"we decided ", "decision"},
    {"i decided ", "decision"},
    {"our decision is ", "decision"},
    {"correction:", "decision"},
    {"please remember:", "preference"},
    {"remember ", "preference"},
    {"remember:", "preference"},
    {"always ", "preference"},
    {"never ", "preference"},
    {"i prefer ", "preference"},
}};

// The size must equal the number of entries here too: an empty spare would make every text look
// like a question.
constexpr std::array<std::string_view, 12> kQuestionOpenings = {
    "what ", "why ", "when ", "where ", "who ", "how ", "can you ", "could you ", "would you ", "example:",
    "for example:", "e.g."};

// Looks at neither status nor tombstone, so a message that was learned once is not learned again
// after its record is disabled or removed.
constexpr std::string_view kMessageLearnedSql =
    "SELECT EXISTS(SELECT 1 FROM project_memory_records WHERE project_id=?1 AND source_chat_id=?2 AND "
    "source_message_id=?3)";
// Removals are looked for in two places: this table of hashes, and records that are still stored
// with their tombstone flag set.
constexpr std::string_view kTombstoneExistsSql =
    "SELECT EXISTS(SELECT 1 FROM project_memory_tombstones WHERE project_id=?1 AND normalized_hash=?2)";
constexpr std::string_view kTombstonedRecordSql =
    "SELECT EXISTS(SELECT 1 FROM project_memory_records WHERE project_id=?1 AND content_hash=?2 AND tombstone=1)";
// ?3 fills both text and source_quote, so the quote is the learned text itself and the listing can
// later look for it in the message. ?8 sets both times to the message's own time, so learning an
// old message does not move it to the top.
constexpr std::string_view kLearnSql =
    "INSERT INTO project_memory_records(id,project_id,text,topic,kind,status,source_chat_id,source_message_id,"
    "source_quote,source_chat_title,created_at,updated_at,revision,origin,content_hash) VALUES "
    "(?1,?2,?3,'',?4,'active',?5,?6,?3,?7,?8,?8,1,'learned',?9)";
constexpr std::string_view kSameQuoteSql =
    "SELECT id FROM project_memory_records WHERE project_id=?1 AND source_chat_id=?2 AND source_message_id=?3 AND "
    "source_quote=?4";
// Removed and disabled records are deliberately not filtered out: learn_observed_operation has to
// see them to respect the user's choice.
constexpr std::string_view kNewestOperationSql =
    "SELECT id,origin,text,metadata FROM project_memory_records WHERE project_id=?1 AND "
    "json_extract(metadata,'$.operation.command')=?2 AND json_extract(metadata,'$.operation.kind')=?3 ORDER BY "
    "updated_at DESC LIMIT 1";
constexpr std::string_view kRecordStateSql = "SELECT status,tombstone FROM project_memory_records WHERE id=?1";

constexpr std::array<std::string_view, 5> kObservedOperationKinds = {"version", "package", "missing",
                                                                      "compatibility", "discovery"};

// Leading Unicode white space removed.
std::string_view trim_start(std::string_view text) {
  // Used only to find where the text begins, so that white space at the end survives; the table's
  // prefixes may end in a space. The subtraction relies on trim returning a view into the same
  // buffer, and the empty case returns before it.
  const std::string_view trimmed = common::text::trim(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

common::Result<bool> tombstone_exists(Connection& connection, std::string_view project_id, std::string_view hash) {
  return memory_sql::exists(connection, kTombstoneExistsSql, project_id, hash);
}

// The value at a chain of object members, or none.
const bj::value* member_path(const bj::value* value, std::initializer_list<std::string_view> keys) {
  // A null start is allowed, so callers can pass the result of if_contains directly. A member that
  // holds JSON null still gives a non-null pointer. The result points into the caller's document
  // and lives no longer than it.
  for (const auto key : keys) {
    if (!value || !value->is_object()) return nullptr;
    value = value->get_object().if_contains(key);
  }
  return value;
}

bj::object answer_existing(std::string_view id) {
  bj::object answer;
  answer.emplace("id", id);
  answer.emplace("existing", true);
  return answer;
}

}  // namespace

std::optional<std::string_view> kind_from_prefix(std::string_view text) {
  const std::string lowered = common::text::to_lower(text);
  const std::string_view opening = trim_start(lowered);
  // The returned kind is a view of the static table, not of the local lowered copy, so it stays
  // valid. "  Decision: use tabs" is lowered, loses its leading spaces, matches "decision:" and
  // gives "decision".
  for (const auto& [prefix, kind] : kLearnedPrefixes) {
    if (opening.starts_with(prefix)) return kind;
  }
  return std::nullopt;
}

// Unlike kind_from_prefix, this does not skip leading white space, so the caller passes trimmed
// text.
bool looks_like_question(std::string_view text) {
  const std::string lowered = common::text::to_lower(text);
  for (const auto opening : kQuestionOpenings) {
    if (std::string_view(lowered).starts_with(opening)) return true;
  }
  return false;
}

common::Status learn_from_user_message(Connection& connection, std::string_view project_id, std::string_view chat_id,
                                       std::string_view chat_title, std::string_view message_id, std::string_view text,
                                       std::string_view message_time) {
  // Every index run offers each user message of the chat again: the checks
  // on the text alone come first, so that only a message that would be
  // learned reads the project's switch.
  const std::string_view trimmed = common::text::trim(text);
  // An empty status means only that nothing failed; a message that is passed over returns the same
  // value as one that was learned.
  if (project_id.empty() || chat_id.empty() || message_id.empty() || trimmed.empty()) return {};
  if (common::text::count_scalars(trimmed) > kMemoryTextMaxCharacters) return {};
  // Fenced code, quoted text and questions are not the user's own statements, even behind a known
  // prefix: "always use tabs?" stops at its last character.
  if (trimmed.find("```") != std::string_view::npos) return {};
  if (trimmed.starts_with('"') || trimmed.starts_with('\'') || trimmed.starts_with('>') || trimmed.ends_with('?')) {
    return {};
  }
  if (looks_like_question(trimmed)) return {};
  const auto kind = kind_from_prefix(trimmed);
  if (!kind) return {};
  auto switch_state = read_memory_learning(connection, project_id);
  if (!switch_state) return std::unexpected(std::move(switch_state.error()));
  if (!switch_state->at("learning").as_bool()) return {};
  const std::string hash = normalized_text_hash(trimmed);
  // The number beside each statement picks its parameters: 0 binds the chat and message ids, 1
  // binds the text's hash. A hit in any of the three ends the work quietly. These checks and the
  // INSERT are separate statements and hold together only inside the caller's transaction.
  for (const auto& check : {std::pair{kMessageLearnedSql, 0}, std::pair{kTombstoneExistsSql, 1},
                            std::pair{kTombstonedRecordSql, 1}}) {
    auto found = check.second == 0 ? memory_sql::exists(connection, check.first, project_id, chat_id, message_id)
                                   : memory_sql::exists(connection, check.first, project_id, hash);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return {};
  }
  // The arguments follow ?1 to ?9 in order; a new column must keep the two lists in step.
  auto inserted = memory_sql::execute(connection, kLearnSql, common::text::new_uuid_v4(), project_id, trimmed, *kind,
                                      chat_id, message_id, chat_title, message_time, hash);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// The lambda captures nothing, so it can be kept and called for as long as the indexer likes.
UserMessageLearner user_message_learner() {
  return [](Connection& connection, const IndexedUserMessage& message) {
    return learn_from_user_message(connection, message.project_id, message.chat_id, message.chat_title,
                                   message.message_id, message.text, message.at);
  };
}

common::Result<bj::object> save_project_memory_from_quote(Connection& connection, std::string_view project_id,
                                                          const bj::object& request) {
  const bj::value* source = request.if_contains("source");
  // Stands in for a missing or malformed source so the reads below need no branches. It must stay
  // in scope, because source may point to it.
  const bj::value empty_source = bj::object();
  if (!source || !source->is_object()) source = &empty_source;
  const std::string chat_id(common::json::text_member(*source, "chatId"));
  const std::string message_id(common::json::text_member(*source, "messageId"));
  const std::string quote(common::json::text_member(*source, "quote"));
  auto content = read_indexed_message(connection, chat_id, message_id, IndexedRoles::Conversation);
  if (!content) return std::unexpected(std::move(content.error()));
  // The search is for exact bytes, with no normalising. The empty quote is refused separately,
  // because find would report it at position 0 of any message.
  if (!content->has_value() || quote.empty() || (*content)->find(quote) == std::string::npos) {
    return refused(kMemoryQuoteMissingText);
  }
  auto same = memory_sql::first_text(connection, kSameQuoteSql, project_id, chat_id, message_id, quote);
  if (!same) return std::unexpected(std::move(same.error()));
  // A repeated save gets the stored id back and is not refused, so callers can safely send the
  // same quote twice.
  if (same->has_value()) return answer_existing(**same);
  auto removed = tombstone_exists(connection, project_id, normalized_text_hash(quote));
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed) return refused(kMemoryRemovedText);
  // The caller's request stays untouched; in the copy, the verified quote replaces any "text" and
  // the source replaces any "__source" that was sent.
  bj::object record_request = request;
  record_request["text"] = quote;
  record_request["__source"] = request.contains("source") ? request.at("source") : bj::value(bj::object());
  return save_memory_record(connection, project_id, record_request);
}

common::Result<bj::object> learn_observed_operation(Connection& connection, std::string_view project_id,
                                                    const bj::object& request) {
  auto switch_state = read_memory_learning(connection, project_id);
  if (!switch_state) return std::unexpected(std::move(switch_state.error()));
  if (!switch_state->at("learning").as_bool()) {
    bj::object answer;
    answer.emplace("learningDisabled", true);
    return answer;
  }
  // member_path walks values, so the object is copied into one. command and kind point into this
  // copy, which has to outlive them.
  const bj::value whole = request;
  const bj::value* command = member_path(&whole, {"metadata", "operation", "command"});
  const bj::value* kind = member_path(&whole, {"metadata", "operation", "kind"});
  if (!command || !command->is_string() || command->get_string().empty() || !kind || !kind->is_string() ||
      std::find(kObservedOperationKinds.begin(), kObservedOperationKinds.end(), std::string_view(kind->get_string())) ==
          kObservedOperationKinds.end()) {
    return refused(kObservedOperationInvalidText);
  }
  const std::string command_text(command->get_string());
  const std::string kind_text(kind->get_string());
  bj::object record_request = request;
  {
    // Both look-up statements live in this block, so they are closed before save_memory_record
    // writes.
    auto newest = memory_sql::bound(connection, kNewestOperationSql, project_id, command_text, kind_text);
    if (!newest) return std::unexpected(std::move(newest.error()));
    auto row = memory_sql::first_row(*newest);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      const std::string id = newest->column_text(0);
      const std::string origin = newest->column_text(1);
      const std::string text = newest->column_text(2);
      auto stored_metadata = common::json::parse(newest->column_text(3));
      const bj::value metadata = stored_metadata ? std::move(*stored_metadata) : bj::value(nullptr);
      // The columns were copied out above, since they can't be read after the reset.
      newest->reset();
      auto state = memory_sql::bound(connection, kRecordStateSql, id);
      if (!state) return std::unexpected(std::move(state.error()));
      auto state_row = memory_sql::first_row(*state);
      if (!state_row) return std::unexpected(std::move(state_row.error()));
      // If the row is gone, the status is empty and the record counts as not tombstoned, so the
      // new one is written without a superseded id.
      const std::string status = *state_row ? state->column_text(0) : std::string();
      const bool tombstoned = *state_row && state->column_int64(1) != 0;
      state->reset();
      // A record the user made, removed or disabled wins over the new observation, even when the
      // observed text has changed.
      if (tombstoned || origin == kMemoryOriginUser || status == "disabled") {
        bj::object answer;
        answer.emplace("userChoicePreserved", true);
        answer.emplace("id", id);
        return answer;
      }
      // A missing environment id becomes JSON null, so two observations without one count as the
      // same environment.
      const auto environment_id = [](const bj::value* from) {
        const bj::value* id_value = member_path(from, {"operation", "environment", "id"});
        return id_value ? *id_value : bj::value(nullptr);
      };
      const bj::value* request_metadata = request.if_contains("metadata");
      // Both must agree: the same text seen under environment "b" after "a" is a new observation
      // and goes on to be saved.
      if (common::json::text_member(request, "text") == text &&
          environment_id(request_metadata) == environment_id(&metadata)) {
        return answer_existing(id);
      }
      // Only an active record is superseded; over one with another status the observation is saved
      // without this link.
      if (status == "active") record_request["supersedesId"] = id;
    }
  }
  const bj::value* source = request.if_contains("source");
  record_request["__source"] = source ? *source : bj::value(nullptr);
  const bj::value* receipt = member_path(source, {"receiptId"});
  // The check on command and kind has already proved that metadata and operation are objects, so
  // operator[] finds them and does not add new members.
  bj::value& metadata = record_request["metadata"];
  if (metadata.is_object()) {
    bj::value& operation = metadata.get_object()["operation"];
    // The receipt id comes from the source alone: a "receiptId" sent inside the operation is
    // overwritten, with null when the source has none.
    if (operation.is_object()) operation.get_object()["receiptId"] = receipt ? *receipt : bj::value(nullptr);
  }
  return save_memory_record(connection, project_id, record_request);
}

}  // namespace brackmoor::records
