// Readers of what the remote server is handed: the request bodies (strict:
// one JSON value, no unknown or repeated keys, the array form of all fields
// in order allowed), the pairing body, the token file (lenient as to
// unknown keys, strict as to repeats), the desktop's settings and its lists
// of scopes and project ids. Each failure is the reader's own message.
#pragma once

#include "remote/wire/records.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::remote::wire {

template <class T>
using ReadResult = std::expected<T, std::string>;

/// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
/// "unknown field `{name}`, " and expected_names of the record's fields.
std::string unknown_field_message(std::string_view name, std::span<const std::string_view> names);

ReadResult<CreateChatRequest> read_create_chat_request(std::string_view body);
ReadResult<SendMessageRequest> read_send_message_request(std::string_view body);
ReadResult<SteerRequest> read_steer_request(std::string_view body);
ReadResult<StopRequest> read_stop_request(std::string_view body);
ReadResult<PairRequest> read_pair_request(std::string_view body);

/// A request_id text: any of the four UUID forms, else "a formatted UUID string" refusal.
ReadResult<Uuid> read_uuid_text(std::string_view text);

/// The desktop's "remote-configure" arguments: exactly "enabled", "lan",
/// "address" and "port" (0-65535), all four required.
ReadResult<Settings> read_settings_strict(const boost::json::value& value);
/// A stored "remoteAccess" value: an object of at most the four keys
/// (missing ones take the defaults) or an array of up to four values; no
/// unknown keys, no null booleans, port within 0-65535. (A parsed value
/// holds each key once: a repeat is for the parse of its text to refuse.)
ReadResult<Settings> read_settings_stored(const boost::json::value& value);
/// The settings as the "remoteAccess" setting stores them: an object of
/// "enabled", "lan", "address" and "port", in that order.
boost::json::value settings_value(const Settings& settings);

/// "scopes" of a desktop token request: an array of scope names; null, a
/// missing key, another type or an unknown name refuse.
ReadResult<ScopeSet> read_scope_list(const boost::json::value* value);
/// "projectIds" of a desktop token request: an array of strings.
ReadResult<std::set<std::string, std::less<>>> read_project_list(const boost::json::value* value);

/// remote-tokens.json, the whole text: one array of saved tokens, white
/// space after it allowed; unknown keys skipped, every known key required,
/// a key given twice refused, the array form of each record accepted.
ReadResult<std::vector<SavedToken>> read_saved_tokens(std::string_view text);

/// A receipt read back (journal, fixtures): "state" one of the seven
/// statuses, "sequence" an unsigned integer or null.
ReadResult<MutationReceipt> read_mutation_receipt(const boost::json::value& value);
ReadResult<ChatSummary> read_chat_summary(const boost::json::value& value);

}  // namespace brackmoor::remote::wire
