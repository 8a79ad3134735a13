// A model choice: a provider and one of its models, with a reasoning effort.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>

namespace brackmoor::core {

namespace bj = boost::json;

/// A model choice. Members it does not name are dropped when read.
struct Selection {
  std::string provider_id;  ///< "providerId": the id of a provider
  std::string model_id;     ///< "modelId": the id of one of that provider's models
  std::string effort;       ///< "effort": one of the model's efforts, or empty for none chosen
  friend bool operator==(const Selection&, const Selection&) = default;
};

/// {"providerId", "modelId", "effort"}.
bj::object selection_to_value(const Selection& selection);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_selection_fields(Fields& out, const Selection& selection);
/// The selection as a JSON object value, as the remote operations send it.
bj::value serialize_selection(const Selection& selection);
/// Reads a selection; "providerId" and "modelId" are required.
common::json::RecordResult<Selection> selection_from_value(const bj::value& value,
                                                           const common::json::RecordPath& path = {});
common::json::RecordResult<Selection> selection_from_value(bj::value&& value,
                                                           const common::json::RecordPath& path = {});

namespace detail {
/// selection_from_value for either form of value, as the readers of records
/// that hold a selection pass it on.
inline constexpr auto kReadSelection = [](auto&& value, const common::json::RecordPath& path) {
  return selection_from_value(std::forward<decltype(value)>(value), path);
};
}  // namespace detail

}  // namespace brackmoor::core
