// A chat's two-model set-up.
#pragma once

#include "app-core/records/selection.h"
#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

namespace bj = boost::json;

struct MultiModelConfig {
  bool enabled = false;                        ///< "enabled": multi-model work is on for the chat
  Selection primary;                           ///< "primary": the primary model
  Selection secondary;                         ///< "secondary": the secondary model
  std::optional<Selection> restore_selection;  ///< "restoreSelection": kept to be restored later
  std::optional<std::string> worker_chat_id;   ///< "workerChatId": the worker chat
  std::optional<std::string> updated_at;       ///< "updatedAt": time of the last change
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const MultiModelConfig&, const MultiModelConfig&) = default;
};

enum class MultiModelField {
  Enabled,
  Primary,
  Secondary,
  RestoreSelection,
  WorkerChatId,
  UpdatedAt,
  Extra,  ///< any other key
};

/// The field named by `key`, compared exactly.
MultiModelField multi_model_field_index(std::string_view key);
/// {"enabled", "primary", "secondary", "restoreSelection" (or null),
/// "workerChatId" (or null), "updatedAt" when present, then the extra members}.
bj::object multi_model_to_value(const MultiModelConfig& config);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_multi_model_fields(Fields& out, const MultiModelConfig& config);
/// Reads a set-up; "primary" and "secondary" are required.
common::json::RecordResult<MultiModelConfig> multi_model_from_value(const bj::value& value,
                                                                    const common::json::RecordPath& path = {});
common::json::RecordResult<MultiModelConfig> multi_model_from_value(bj::value&& value,
                                                                    const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
