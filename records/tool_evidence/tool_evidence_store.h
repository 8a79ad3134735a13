// Stored tool results: the full text of each tool result kept as one checked
// JSON file in the data folder's "tool-results", so that a model or the user
// can page through a long result later and the work board can check a saved
// result before an item is marked fixed. Files are created once and never
// rewritten; they are removed only with their chat. Every read verifies the
// record against the id, the chat, the character count and the SHA-256
// written with it.
#pragma once

#include "common/errors/core_error.h"
#include "records/storage/store_lock.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brackmoor::records {

inline constexpr std::string_view kToolEvidenceLockPoisonedText = "Tool evidence lock poisoned";
inline constexpr std::string_view kToolEvidenceNoParentText = "Tool evidence directory has no parent";
inline constexpr std::string_view kToolEvidenceNotRealDirectoryText =
    "Tool evidence directory must be a real directory";
inline constexpr std::string_view kInvalidToolResultReferenceText = "Invalid tool result reference.";
inline constexpr std::string_view kInvalidToolEvidenceFileText = "Invalid tool evidence file.";
inline constexpr std::string_view kInvalidOpenedToolEvidenceFileText = "Invalid opened tool evidence file.";
inline constexpr std::string_view kToolEvidenceReadLimitText = "Tool evidence record exceeds the read limit.";
inline constexpr std::string_view kToolEvidenceIdMismatchText = "Tool evidence ID does not match its file.";
inline constexpr std::string_view kToolEvidenceOtherChatText = "Tool result belongs to another chat.";
inline constexpr std::string_view kInvalidToolEvidenceTextText = "Invalid tool evidence text.";
inline constexpr std::string_view kToolEvidenceCountMismatchText = "Tool evidence character count mismatch.";
inline constexpr std::string_view kToolEvidenceIntegrityText = "Tool evidence integrity check failed.";

/// Characters (UTF-16 units) of a result's text that are stored; the rest is cut.
inline constexpr std::uint64_t kToolEvidenceTextLimit = 1'000'000;
/// Characters of the preview in a summary.
inline constexpr std::uint64_t kToolEvidencePreviewLimit = 1'000;
/// The largest evidence file a read accepts (32 MiB).
inline constexpr std::uint64_t kToolEvidenceFileLimit = 33'554'432;
/// Characters of a page when the reader names no limit.
inline constexpr std::int64_t kToolEvidenceDefaultPage = 20'000;
/// The largest page a reader may ask for.
inline constexpr std::int64_t kToolEvidenceMaxPage = 64'000;

/// A stored result without its text: what a write returns.
struct ToolEvidenceSummary {
  std::string id;                         ///< version-4 UUID, lower case; also the file name
  std::string chat_id;                    ///< the chat the result belongs to
  std::string tool;                       ///< the tool that produced it
  std::string at;                         ///< when it was stored (RFC 3339, milliseconds, "Z")
  std::uint64_t characters = 0;           ///< UTF-16 units of the stored text
  std::uint64_t original_characters = 0;  ///< UTF-16 units before the storage limit
  bool truncated = false;                 ///< whether the text was cut to the limit
  std::string preview;                    ///< the first 1,000 characters of the stored text
  std::string sha256;                     ///< SHA-256 of the stored text, lower-case hex

  /// The JSON form: "id", "chatId", "tool", "at", "characters",
  /// "originalCharacters", "truncated", "preview", "sha256", in that order.
  boost::json::object to_json() const;
};

/// One page of a stored result: what a read returns.
struct ToolEvidencePage {
  std::string id;                           ///< the id asked for
  boost::json::value tool;                  ///< the record's "tool" as stored, or null
  boost::json::value at;                    ///< the record's "at" as stored, or null
  std::int64_t offset = 0;                  ///< the first character of the page
  std::optional<std::int64_t> next_offset;  ///< where the next page starts; none on the last
  std::uint64_t total_characters = 0;       ///< UTF-16 units of the stored text
  bool truncated_at_storage = false;        ///< whether the text was cut when stored
  std::string content;                      ///< the page's text

  /// The JSON form: "id", "tool", "at", "offset", "nextOffset",
  /// "totalCharacters", "truncatedAtStorage", "content", in that order.
  boost::json::object to_json() const;
};

/// The stored tool results of one data folder: the folder's path and one lock
/// that every write and read holds from start to end, file work included.
class ToolEvidenceStore {
 public:
  /// A store over `folder` (the data folder joined with "tool-results");
  /// nothing on disk is touched until the first write or read.
  explicit ToolEvidenceStore(std::filesystem::path folder);
  ToolEvidenceStore(const ToolEvidenceStore&) = delete;
  ToolEvidenceStore& operator=(const ToolEvidenceStore&) = delete;

  /// The folder that holds the result files.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend common::Result<ToolEvidenceSummary> write_tool_evidence(ToolEvidenceStore& store, std::string_view chat_id,
                                                                 std::string_view tool,
                                                                 const boost::json::value& result);
  friend common::Result<ToolEvidencePage> read_tool_evidence(ToolEvidenceStore& store, std::string_view id,
                                                             std::string_view chat_id,
                                                             std::optional<std::int64_t> offset,
                                                             std::optional<std::int64_t> limit);
  friend common::Result<std::set<std::string>> tool_evidence_chats(ToolEvidenceStore& store);
  friend common::Result<std::size_t> remove_tool_evidence_of_chats(ToolEvidenceStore& store,
                                                                   const std::set<std::string>& chat_ids);

  /// What the lock guards besides the file work itself.
  struct LockedState {
    bool folder_entry_synced = false;  ///< the folder's entry in its parent was flushed
    /// The result's text and the record's text of the last write: kept so
    /// that writes of large results reuse their memory instead of paging in
    /// fresh megabytes each time (released when they grow past a bound).
    std::string text_buffer;
    std::string record_buffer;
  };

  std::filesystem::path folder_;
  PoisonableLock<LockedState> lock_{kToolEvidenceLockPoisonedText};
};

/// Stores `result` (its compact JSON text, cut to 1,000,000 characters) as a
/// new file of `chat_id` under `tool`, flushed to disk with its folder entry
/// before the summary is returned. The folder is made (0700) on first use;
/// the file is created exclusively, 0600. Blocking.
common::Result<ToolEvidenceSummary> write_tool_evidence(ToolEvidenceStore& store, std::string_view chat_id,
                                                        std::string_view tool, const boost::json::value& result);

/// One page of the stored result `id` of `chat_id`, after checking the file
/// and the record (id, chat, character count, SHA-256). `offset` below 0 or
/// none reads from 0; `limit` none reads 20,000 characters, otherwise it is
/// clamped to 1..64,000. Blocking.
common::Result<ToolEvidencePage> read_tool_evidence(ToolEvidenceStore& store, std::string_view id,
                                                    std::string_view chat_id, std::optional<std::int64_t> offset,
                                                    std::optional<std::int64_t> limit);

/// The chats the stored results belong to, as each record's first members
/// name them; a file that does not open as the store writes a record is
/// left out. Empty when nothing was ever stored. Blocking.
common::Result<std::set<std::string>> tool_evidence_chats(ToolEvidenceStore& store);

/// Removes every stored result of the chats named, and answers how many
/// files went; a file that does not open as the store writes a record
/// stays. Blocking.
common::Result<std::size_t> remove_tool_evidence_of_chats(ToolEvidenceStore& store,
                                                          const std::set<std::string>& chat_ids);

}  // namespace brackmoor::records
