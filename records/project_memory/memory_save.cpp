/*
 * Writes one project memory record, new or edited, and returns it as read back from the database.
 * The arguments are checked before a transaction opens; inside it the record is edited or created,
 * its source attached if given, and the row read again. Both paths can mark another record
 * superseded, and an edit that changes the text also leaves tombstones for the old wording. The
 * order matters, since the source step updates a row that must already exist and overrides the
 * origin just written. Edits are guarded by a revision number that the caller must have read
 * beforehand.
 */
#include "records/project_memory/memory_save.h"

#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "records/chat_search/memory_record.h"
#include "records/chat_search/memory_text.h"
#include "records/project_memory/memory_sql.h"
#include "records/storage/timestamp.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <limits>

namespace brackmoor::records {
namespace {

using memory_sql::refused;

namespace bj = boost::json;
using common::sqlite::Connection;
using common::sqlite::TransactionMode;

// The conditions make a missing, deleted or inactive record change no row, which the caller reads
// as a refusal. Raising the revision also makes a pending edit of that record fail its revision
// check.
constexpr std::string_view kSupersedeSql =
    "UPDATE project_memory_records SET status='superseded',updated_at=?1,revision=revision+1 WHERE project_id=?2 AND "
    "id=?3 AND tombstone=0 AND status='active'";
constexpr std::string_view kTombstoneSql =
    "INSERT OR IGNORE INTO project_memory_tombstones(project_id,normalized_hash,created_at) VALUES (?1,?2,?3)";
constexpr std::string_view kReadForEditSql =
    "SELECT revision,tombstone,text,source_quote FROM project_memory_records WHERE project_id=?1 AND id=?2";
// Text, topic, kind and status are all overwritten, while a null ?6 keeps the existing supersedes
// link, so an edit can replace that link but not clear it. The source columns are left alone even
// though the origin becomes user.
constexpr std::string_view kUpdateSql =
    "UPDATE project_memory_records SET text=?1,topic=?2,kind=?3,status=?4,updated_at=?5,revision=revision+1,"
    "origin='user',supersedes_id=COALESCE(?6,supersedes_id),content_hash=?7 WHERE project_id=?8 AND id=?9 AND "
    "revision=?10 AND tombstone=0";
// ?7 is used twice, so a new record starts with equal creation and update times, at revision 1.
constexpr std::string_view kInsertSql =
    "INSERT INTO project_memory_records(id,project_id,text,topic,kind,status,created_at,updated_at,revision,origin,"
    "supersedes_id,content_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?7,1,'user',?8,?9)";
// This runs after the insert or update and turns the origin from user to learned. It leaves the
// revision alone, so a sourced edit of revision 4 ends at 5, not 6.
constexpr std::string_view kSourceSql =
    "UPDATE project_memory_records SET origin='learned',source_chat_id=?1,source_message_id=?2,source_quote=?3,"
    "source_chat_title=?4,metadata=?5 WHERE project_id=?6 AND id=?7";
// The rows go through memory_record_from_row, as those of the search query do, and both queries
// list the same columns in the same order. Change the two lists together.
constexpr std::string_view kReadBackSql =
    "SELECT id,project_id,text,topic,kind,status,source_chat_id,source_message_id,source_quote,source_chat_title,"
    "created_at,updated_at,revision,origin,supersedes_id,last_used_at,usage_count FROM project_memory_records WHERE "
    "project_id=?1 AND id=?2";

// A member that must be a non-empty text to count.
std::optional<std::string> non_empty_text(const bj::object& args, std::string_view key) {
  const auto text = common::json::string_member(args, key);
  // An empty "id" therefore counts as no id and leads to a new record, and an empty "supersedesId"
  // supersedes nothing.
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

// The checked values of a save, before the transaction.
struct SaveValues {
  std::string text;
  std::string topic;
  std::string kind;
  std::string status;
  std::string hash;
};

common::Result<SaveValues> checked_values(const bj::object& args) {
  SaveValues values;
  const auto text = common::json::string_member(args, "text");
  // Trimming only decides whether the text is blank. The length is counted on the text as given,
  // which is also what gets stored, so 4,000 characters plus one trailing space are refused.
  if (!text || common::text::trim(*text).empty() ||
      common::text::count_scalars(*text) > kMemoryTextMaxCharacters) {
    return refused(kMemoryTextBoundsText);
  }
  values.text = std::string(*text);
  const auto topic = common::json::string_member(args, "topic");
  // The topic, unlike the text, is stored trimmed and measured after trimming. A missing topic
  // becomes empty.
  values.topic = std::string(common::text::trim(topic.value_or("")));
  if (common::text::count_scalars(values.topic) > kMemoryTopicMaxCharacters) return refused(kMemoryTopicTooLongText);
  // Kind and status start from the first entry of their lists. This holds for edits too, so an
  // edit that leaves out the kind, status or topic resets it instead of keeping the stored one.
  values.kind = std::string(kMemoryKinds.front());
  if (const auto kind = common::json::string_member(args, "kind")) {
    if (!is_memory_kind(*kind)) return refused(kMemoryKindUnsupportedText);
    values.kind = std::string(*kind);
  }
  values.status = std::string(kMemoryStatuses.front());
  if (const auto status = common::json::string_member(args, "status")) {
    if (!is_memory_status(*status)) return refused(kMemoryStatusUnsupportedText);
    values.status = std::string(*status);
  }
  // The same hash function is used for the tombstones, so stored content hashes and tombstone
  // hashes can be compared.
  values.hash = normalized_text_hash(values.text);
  return values;
}

// Steps 7 to 13: the edit of an existing record.
common::Status edit_record(Connection& connection, std::string_view project_id, const std::string& id,
                           const bj::object& args, const SaveValues& values,
                           const std::optional<std::string>& supersedes, std::string_view now) {
  auto stored = memory_sql::bound(connection, kReadForEditSql, project_id, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto row = memory_sql::first_row(*stored);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return refused(kMemoryNotFoundText);
  const std::int64_t revision = stored->column_int64(0);
  const bool tombstoned = stored->column_int64(1) != 0;
  const std::string old_text = stored->column_text(2);
  const std::optional<std::string> old_quote = stored->column_optional_text(3);
  // The columns are copied into local values first, because the reset ends the read and the row
  // can't be used after it. The writes below then start with no read open on this record.
  stored->reset();
  // Deletion is checked before the revision, so a deleted record gives this error whatever
  // revision the caller sends.
  if (tombstoned) return refused(kMemoryDeletedText);
  const auto expected = memory_revision_value(args.if_contains("expectedRevision"));
  if (!expected) return refused(kMemoryRevisionRequiredText);
  // If the caller read revision 3 and another edit has since made it 4, this save is refused
  // instead of overwriting that edit.
  if (*expected != revision) return refused(kMemoryChangedText);
  // A change of topic, kind or status alone leaves no tombstone.
  if (values.text != old_text) {
    if (auto done = insert_memory_tombstone(connection, project_id, normalized_text_hash(old_text), now); !done) {
      return done;
    }
    // A learned record also carries the quote it came from, which can differ from its text, so the
    // quote gets a tombstone of its own.
    if (old_quote && !old_quote->empty()) {
      if (auto done = insert_memory_tombstone(connection, project_id, normalized_text_hash(*old_quote), now); !done) {
        return done;
      }
    }
  }
  if (supersedes) {
    // This must come before superseding. Otherwise the record's own revision would go from, say, 4
    // to 5, and the update below, which looks for revision 4, would match nothing.
    if (*supersedes == id) return refused(kMemorySupersedesItselfText);
    if (auto done = supersede_memory_record(connection, project_id, *supersedes, now); !done) return done;
  }
  auto updated = memory_sql::execute(connection, kUpdateSql, values.text, values.topic, values.kind, values.status,
                                     now, supersedes, values.hash, project_id, id, *expected);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// Steps 14 to 16: a new record; answers its id.
common::Result<std::string> create_record(Connection& connection, std::string_view project_id, const bj::object& args,
                                          const SaveValues& values, const std::optional<std::string>& supersedes,
                                          std::string_view now) {
  // The mere presence of the member is refused, even when its value is null.
  if (args.contains("expectedRevision")) return refused(kMemoryNewWithRevisionText);
  if (supersedes) {
    if (auto done = supersede_memory_record(connection, project_id, *supersedes, now); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  std::string id = common::text::new_uuid_v4();
  auto inserted = memory_sql::execute(connection, kInsertSql, id, project_id, values.text, values.topic, values.kind,
                                      values.status, now, supersedes, values.hash);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return id;
}

// Step 17: the source and metadata of a sourced save.
common::Status attach_source(Connection& connection, std::string_view project_id, const std::string& id,
                             const bj::object& args) {
  const auto* source = args.if_contains("__source");
  // A "__source" that is not an object is ignored like a missing one, and the metadata is then not
  // stored either.
  if (!source || !source->is_object()) return {};
  const bj::value* metadata = args.if_contains("metadata");
  // Missing metadata is stored as a JSON null. The bound applies to the serialised text in bytes,
  // so 12,000 pass and 12,001 are refused.
  const std::string metadata_text = common::json::to_string(metadata ? *metadata : bj::value(nullptr));
  if (metadata_text.size() > kMemoryMetadataMaxBytes) return refused(kMemoryMetadataTooLargeText);
  const auto& from = source->get_object();
  const auto member = [&](std::string_view key) { return std::string(common::json::text_member(from, key)); };
  auto updated = memory_sql::execute(connection, kSourceSql, member("chatId"), member("messageId"), member("quote"),
                                     member("chatTitle"), metadata_text, project_id, id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace

std::optional<std::int64_t> memory_revision_value(const bj::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  // Unsigned values are accepted up to the signed maximum, so the cast can't turn negative. 7
  // gives 7, 9223372036854775808 gives none, and 3.0 gives none because it is held as a double.
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

common::Status supersede_memory_record(Connection& connection, std::string_view project_id, std::string_view record_id,
                                       std::string_view now) {
  auto changed = memory_sql::execute(connection, kSupersedeSql, now, project_id, record_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // No changed row means that no active record of this project has that id.
  if (*changed != 1) return refused(kMemorySupersededMissingText);
  return {};
}

common::Status insert_memory_tombstone(Connection& connection, std::string_view project_id, std::string_view hash,
                                       std::string_view now) {
  // A hash that is already present changes no row and still counts as success, so the row count is
  // not looked at here.
  auto done = memory_sql::execute(connection, kTombstoneSql, project_id, hash, now);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

common::Result<bj::object> save_memory_record(Connection& connection, std::string_view project_id,
                                              const bj::object& args) {
  auto values = checked_values(args);
  if (!values) return std::unexpected(std::move(values.error()));
  // One timestamp serves the whole save, so the record, its tombstones and the superseded record
  // all carry the same time.
  const std::string now = now_timestamp_text();
  const auto id_given = non_empty_text(args, "id");
  const auto supersedes = non_empty_text(args, "supersedesId");
  return common::sqlite::write_transaction(
      connection, TransactionMode::Deferred, [&](Connection& c) -> common::Result<bj::object> {
        std::string id;
        if (id_given) {
          if (auto edited = edit_record(c, project_id, *id_given, args, *values, supersedes, now); !edited) {
            return std::unexpected(std::move(edited.error()));
          }
          id = *id_given;
        } else {
          auto created = create_record(c, project_id, args, *values, supersedes, now);
          if (!created) return std::unexpected(std::move(created.error()));
          id = std::move(*created);
        }
        if (auto sourced = attach_source(c, project_id, id, args); !sourced) {
          return std::unexpected(std::move(sourced.error()));
        }
        // Reading the row back gives the caller the revision, origin and kept link as the
        // statements set them, including the revision needed for the next edit.
        auto row = memory_sql::bound(c, kReadBackSql, project_id, id);
        if (!row) return std::unexpected(std::move(row.error()));
        auto found = memory_sql::first_row(*row);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return refused(kMemoryNotFoundText);
        auto record = memory_record_from_row(*row);
        // The record has been built by now, and the reset leaves no read open when the transaction
        // ends.
        row->reset();
        return record;
      });
}

}  // namespace brackmoor::records
