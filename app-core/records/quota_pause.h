// A chat waiting for an account allowance, and the allowance windows it
// waits on.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

/// One allowance window. Members it does not name are dropped when read.
struct PauseWindow {
  std::string id;                   ///< "id": the account allowance window
  std::optional<double> resets_at;  ///< "resetsAt": when the allowance renews, Unix milliseconds
  friend bool operator==(const PauseWindow&, const PauseWindow&) = default;
};

struct QuotaPause {
  std::string context_key;                     ///< "contextKey": the usage context that is paused
  std::optional<std::string> account_key;      ///< "accountKey": the account concerned
  std::vector<PauseWindow> windows;            ///< "windows": the windows that caused the pause
  std::optional<std::string> last_message_id;  ///< "lastMessageId": the last message concerned
  std::int64_t paused_at = 0;                  ///< "pausedAt": when the pause began, Unix milliseconds
  std::optional<std::string> wait_reason;      ///< "waitReason": shown while waiting
  std::optional<std::string> role;             ///< "role": set by the allowance-wait logic
  std::optional<std::string> provider_id;      ///< "providerId": the provider concerned
  std::optional<bj::value> roles;              ///< "roles": kept as is
  std::optional<bj::value> assignment;         ///< "assignment": kept as is
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const QuotaPause&, const QuotaPause&) = default;
};

enum class QuotaPauseField {
  ContextKey,
  AccountKey,
  Windows,
  LastMessageId,
  PausedAt,
  WaitReason,
  Role,
  ProviderId,
  Roles,
  Assignment,
  Extra,  ///< any other key
};

/// {"id", "resetsAt" (floating point, or null)}.
bj::object pause_window_to_value(const PauseWindow& window);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_pause_window_fields(Fields& out, const PauseWindow& window);
/// Reads a window; "id" is required.
common::json::RecordResult<PauseWindow> pause_window_from_value(const bj::value& value,
                                                                const common::json::RecordPath& path = {});
common::json::RecordResult<PauseWindow> pause_window_from_value(bj::value&& value,
                                                                const common::json::RecordPath& path = {});

/// The field named by `key`, compared exactly.
QuotaPauseField quota_pause_field_index(std::string_view key);
/// {"contextKey", "accountKey" (or null), "windows", "lastMessageId" (or
/// null), "pausedAt" (an integer), then "waitReason", "role", "providerId",
/// "roles", "assignment" each when present, then the extra members}.
bj::object quota_pause_to_value(const QuotaPause& pause);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_quota_pause_fields(Fields& out, const QuotaPause& pause);
/// Reads a pause; "contextKey" is required.
common::json::RecordResult<QuotaPause> quota_pause_from_value(const bj::value& value,
                                                              const common::json::RecordPath& path = {});
common::json::RecordResult<QuotaPause> quota_pause_from_value(bj::value&& value,
                                                              const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
