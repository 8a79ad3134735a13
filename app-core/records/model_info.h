// One model offered by a provider.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

struct ModelInfo {
  std::string id;                        ///< "id": the model's id within its provider
  std::string name;                      ///< "name": display name
  std::vector<std::string> efforts;      ///< "efforts": the effort levels the model accepts
  std::optional<double> context_window;  ///< "contextWindow": tokens, when known
  bool tools = true;                     ///< "tools": the model accepts tool calls
  /// Members the record does not name (such as "referencePricing"), in stored order.
  bj::object extra;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

/// {"id", "name", "efforts", "contextWindow" (floating point, or null),
/// "tools", then the extra members}.
bj::object write_model_info_record(const ModelInfo& model);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_model_info_fields(Fields& out, const ModelInfo& model);
/// Reads a model; "id" is required.
common::json::RecordResult<ModelInfo> model_info_from_value(const bj::value& value,
                                                            const common::json::RecordPath& path = {});
common::json::RecordResult<ModelInfo> model_info_from_value(bj::value&& value,
                                                            const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
