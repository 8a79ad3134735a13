// What is known of the usage allowances behind the provider programs'
// accounts: the windows a probe reported, read back in the form the waits
// use, each connection's stored record, the key that ties a record to the
// connection's configuration, and the entry the desktop shows.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

inline constexpr std::string_view kUsageUnavailableText =
    "Usage unavailable. Sign in with the official CLI and update it if necessary; no model request was made.";
inline constexpr std::string_view kNoAllowanceReaderText = "This provider has no native account allowance reader.";
inline constexpr std::string_view kClaudeNativeProtocolName = "claude-native";
inline constexpr std::string_view kCodexProtocolName = "codex";

/// A workspace connection as the account services read it (the engine
/// copies its provider records into this form).
struct AccountConnection {
  std::string id;
  std::string name;
  std::string kind;
  std::string protocol;
  std::string mode;
  std::string url;
  std::string command;
  /// The record's other members ("encryptedKey", "codexHome", …).
  boost::json::object extra;
};

/// One usage window read back from its JSON form.
struct ReadWindow {
  std::string id;
  double remaining = 0;
  double minutes = 0;
  std::optional<double> resets_at;
  std::string scope;
};

/// The windows of a JSON array of window objects (or positional arrays);
/// none when the value or any element does not read.
std::optional<std::vector<ReadWindow>> read_limit_windows(const boost::json::value& windows);

/// SHA-256 hex of the compact JSON text [id, protocol, command, codexHome]
/// (codexHome "" unless the member is a text).
std::string limits_account_key(const AccountConnection& connection);

/// The stored record of one connection's allowance.
struct AccountLimitRecord {
  std::string account_key;
  std::string name;
  std::string provider;
  std::string protocol;
  std::vector<ReadWindow> windows;
  std::optional<std::string> identity;
  std::optional<std::string> error;
  std::int64_t checked_at = 0;
  boost::json::value windows_json = boost::json::array();
  boost::json::value credits_json;
};

/// {"provider", "name", "protocol", "checkedAt", "windows", "credits",
/// "error", "canAutoContinue"}; it may continue on its own only with an
/// identity, readable windows and no error.
boost::json::object account_limit_entry_json(const AccountLimitRecord& record);

/// The connections whose protocol has an account allowance ("claude-native"
/// or "codex"), in order.
std::vector<AccountConnection> account_limit_providers(std::vector<AccountConnection> connections);

}  // namespace brackmoor::providers
