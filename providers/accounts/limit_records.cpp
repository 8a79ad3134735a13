/*
 * Turns allowance data between its JSON form and the stored record, and derives the key that tells
 * whether a record still fits its connection. Reading is strict, so one malformed window rejects
 * the whole list, while the entry for display carries the reported JSON as it came.
 */
#include "providers/accounts/limit_records.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/provider_protocol.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

std::optional<double> number_of(const bj::value& value) {
  if (!value.is_number()) return std::nullopt;
  return value.to_number<double>();
}

/// One window from an object by key or from an array by position, in the
/// order id, remaining, minutes, resetsAt, scope.
std::optional<ReadWindow> read_window(const bj::value& element) {
  std::array<const bj::value*, 5> fields{};
  constexpr std::array<std::string_view, 5> kKeys = {"id", "remaining", "minutes", "resetsAt", "scope"};
  if (const bj::object* object = element.if_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) fields[i] = object->if_contains(kKeys[i]);
  } else if (const bj::array* array = element.if_array()) {
    // Extra positions are refused, while a shorter array leaves the later fields absent: ["w", 40,
    // 300] gives remaining 40 and minutes 300, with no reset time and an empty scope.
    if (array->size() > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < array->size(); ++i) fields[i] = &(*array)[i];
  } else {
    return std::nullopt;
  }
  ReadWindow window;
  if (fields[0] == nullptr || !fields[0]->is_string()) return std::nullopt;
  window.id = std::string(fields[0]->get_string());
  const auto remaining = fields[1] != nullptr ? number_of(*fields[1]) : std::nullopt;
  if (!remaining) return std::nullopt;
  window.remaining = *remaining;
  // Minutes may be missing and then stay 0, but an explicit null is refused because it is not a
  // number. Only resetsAt accepts null, with the same meaning as a missing member.
  if (fields[2] != nullptr) {
    const auto minutes = number_of(*fields[2]);
    if (!minutes) return std::nullopt;
    window.minutes = *minutes;
  }
  if (fields[3] != nullptr && !fields[3]->is_null()) {
    const auto resets = number_of(*fields[3]);
    if (!resets) return std::nullopt;
    window.resets_at = *resets;
  }
  if (fields[4] != nullptr) {
    if (!fields[4]->is_string()) return std::nullopt;
    window.scope = std::string(fields[4]->get_string());
  }
  return window;
}

}  // namespace

std::optional<std::vector<ReadWindow>> read_limit_windows(const boost::json::value& windows) {
  const bj::array* list = windows.if_array();
  if (list == nullptr) return std::nullopt;
  std::vector<ReadWindow> read;
  read.reserve(list->size());
  for (const bj::value& element : *list) {
    auto window = read_window(element);
    // A partial list is never returned; an empty array still reads as an empty list and not as a
    // failure.
    if (!window) return std::nullopt;
    read.push_back(std::move(*window));
  }
  return read;
}

std::string limits_account_key(const AccountConnection& connection) {
  const bj::value* home = connection.extra.if_contains("codexHome");
  // The name, url and mode are left out, so renaming a connection keeps its record. Writing the
  // parts as a JSON array keeps their borders: "a", "bc" and "ab", "c" give different texts and so
  // different hashes.
  bj::array parts{bj::value(connection.id), bj::value(connection.protocol), bj::value(connection.command),
                  home != nullptr && home->is_string() ? *home : bj::value("")};
  return common::crypto::sha256_hex(common::json::to_string(parts));
}

boost::json::object account_limit_entry_json(const AccountLimitRecord& record) {
  bj::object entry;
  entry["provider"] = record.provider;
  entry["name"] = record.name;
  entry["protocol"] = record.protocol;
  entry["checkedAt"] = record.checked_at;
  entry["windows"] = record.windows_json;
  entry["credits"] = record.credits_json;
  entry["error"] = record.error ? bj::value(*record.error) : bj::value(nullptr);
  // Windows that could not be read back are stored as an empty list, so such an entry can show its
  // JSON and still be barred from continuing.
  entry["canAutoContinue"] = record.identity.has_value() && !record.windows.empty() && !record.error.has_value();
  return entry;
}

std::vector<AccountConnection> account_limit_providers(std::vector<AccountConnection> connections) {
  std::erase_if(connections, [](const AccountConnection& connection) {
    return !common::text::has_account_allowance(connection.protocol);
  });
  return connections;
}

}  // namespace brackmoor::providers
