// remote-requests.json: every remote mutation, keyed by the caller's
// credential and the request id it chose, with the digest of its operation
// and arguments and, once it ran, the receipt it was answered with. A repeat
// is answered from here, also after a restart; the file is read at the start
// of each execution and written through private storage.
#pragma once

#include "common/errors/core_error.h"
#include "remote/wire/uuid.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::remote_access_unit {

inline constexpr std::string_view kRequestJournalFileName = "remote-requests.json";
/// The largest journal read.
inline constexpr std::uint64_t kRequestJournalLimit = 4'194'304;
/// The most entries held.
inline constexpr std::size_t kRequestJournalCapacity = 4096;
/// How long a complete entry must be kept for its repeats: the window in
/// which a client may send a request again.
inline constexpr std::uint64_t kRequestJournalKeepSeconds = 24 * 60 * 60;

/// One journalled request.
struct JournalEntry {
  /// The request digest of the first request with the key.
  std::string digest;
  /// Its receipt; none while it is pending, or for good when its outcome
  /// was lost.
  std::optional<boost::json::value> receipt;
  /// When the receipt was stored, in seconds since 1970; none for a pending
  /// entry (and for a complete one written before the time was kept).
  std::optional<std::uint64_t> completed_at;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

/// The journal, by key in byte order.
using RequestJournal = std::map<std::string, JournalEntry, std::less<>>;

/// "<credential id>:<request id>", both hyphenated lower case.
std::string journal_key(const remote::Uuid& credential_id, const remote::Uuid& request_id);

/// The SHA-256, as 64 lower-case hex digits, of the compact text of
/// [operation, arguments].
std::string request_digest(std::string_view operation, const boost::json::object& arguments);

/// The journal's file text: one compact object of the entries in key order,
/// each {"digest", "receipt", then "completed_at" once complete}.
std::string request_journal_text(const RequestJournal& journal);

/// Reads a journal's text: an object of entries, each an object with a
/// text "digest" (a "receipt" of any value, null or missing for none, and a
/// whole-number "completed_at"; other members skipped) or the array
/// [digest, receipt]. A key or member given twice, or anything else, is
/// refused with the reader's message, as a storage error.
common::Result<RequestJournal> read_request_journal_text(std::string_view text);

/// The data folder's journal: empty when the file is missing; a storage
/// error with private storage's text, or the reader's, when it cannot be
/// had. Blocking.
common::Result<RequestJournal> read_request_journal(const std::filesystem::path& data_dir);
/// Replaces the data folder's journal; a storage error with private
/// storage's text on failure. Blocking.
common::Status write_request_journal(const std::filesystem::path& data_dir, const RequestJournal& journal);

/// Room for a new entry in a full journal: complete entries stored more
/// than kRequestJournalKeepSeconds before `now` (or without a time) are
/// dropped; pending ones stay. Whether the journal has room afterwards.
bool make_journal_room(RequestJournal& journal, std::uint64_t now);

}  // namespace brackmoor::engine::remote_access_unit
