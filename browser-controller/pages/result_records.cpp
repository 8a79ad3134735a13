#include "browser-controller/pages/result_records.h"

#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace brackmoor::browser {

namespace {

namespace bj = boost::json;
namespace cj = common::json;

using FieldRead = cj::RecordResult<void>;

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectU64 = "u64";
constexpr std::string_view kExpectF64 = "f64";
constexpr std::string_view kExpectSequence = "a sequence";

constexpr const char* kNoValueText = "No value found";
constexpr const char* kElementLimitText = "observation exceeded its element limit";

// How one record is laid out: its name in messages, its keys in field
// order (the array form's order), which of them must be given, and how one
// field's value is read into the record.
template <class Record, std::size_t N>
struct RecordShape {
  std::string_view expected;  // "struct ObservationData"
  std::array<std::string_view, N> keys;
  std::array<bool, N> required;
  FieldRead (*read_field)(Record& record, std::size_t field, const bj::value& value, const cj::RecordPath& path);
};

template <class Record, std::size_t N>
cj::RecordResult<Record> read_object_form(const RecordShape<Record, N>& shape, const bj::object& object,
                                          const cj::RecordPath& path) {
  if (auto repeated = path.first_duplicate(std::span<const std::string_view>(shape.keys))) {
    return std::unexpected(cj::duplicate_field(*repeated));
  }
  Record record;
  std::array<bool, N> seen{};
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    for (std::size_t field = 0; field < N; ++field) {
      if (shape.keys[field] != key) continue;
      if (FieldRead read = shape.read_field(record, field, member.value(), path.member(key)); !read) {
        return std::unexpected(std::move(read.error()));
      }
      seen[field] = true;
      break;
    }
  }
  for (std::size_t field = 0; field < N; ++field) {
    if (shape.required[field] && !seen[field]) return std::unexpected(cj::missing_field(shape.keys[field]));
  }
  return record;
}

template <class Record, std::size_t N>
cj::RecordResult<Record> read_array_form(const RecordShape<Record, N>& shape, const bj::array& array,
                                         const cj::RecordPath& path) {
  Record record;
  for (std::size_t field = 0; field < N; ++field) {
    if (field == array.size()) {
      return std::unexpected(cj::RecordError{"invalid length " + std::to_string(array.size()) + ", expected " +
                                             std::string(shape.expected) + " with " + std::to_string(N) +
                                             " elements"});
    }
    if (FieldRead read = shape.read_field(record, field, array[field], path.element(field)); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  if (array.size() > N) {
    return std::unexpected(
        cj::RecordError{"invalid length " + std::to_string(array.size()) + ", expected fewer elements in array"});
  }
  return record;
}

template <class Record, std::size_t N>
cj::RecordResult<Record> read_record(const RecordShape<Record, N>& shape, const bj::value& value,
                                     const cj::RecordPath& path) {
  if (const bj::object* object = value.if_object()) return read_object_form(shape, *object, path);
  if (const bj::array* array = value.if_array()) return read_array_form(shape, *array, path);
  return std::unexpected(cj::invalid_type(value, shape.expected));
}

FieldRead read_text(std::string& out, const bj::value& value) {
  const bj::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(cj::invalid_type(value, kExpectString));
  out.assign(text->data(), text->size());
  return {};
}

FieldRead read_optional_text(std::optional<std::string>& out, const bj::value& value) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (FieldRead read = read_text(text, value); !read) return read;
  out = std::move(text);
  return {};
}

FieldRead read_bool(bool& out, const bj::value& value) {
  const bool* flag = value.if_bool();
  if (flag == nullptr) return std::unexpected(cj::invalid_type(value, kExpectBool));
  out = *flag;
  return {};
}

FieldRead read_u64(std::uint64_t& out, const bj::value& value) {
  if (const std::uint64_t* whole = value.if_uint64()) {
    out = *whole;
    return {};
  }
  if (const std::int64_t* whole = value.if_int64()) {
    if (*whole < 0) return std::unexpected(cj::invalid_value(value, kExpectU64));
    out = static_cast<std::uint64_t>(*whole);
    return {};
  }
  // A fraction, or a whole number written as a double (3.0), is refused.
  return std::unexpected(cj::invalid_type(value, kExpectU64));
}

FieldRead read_optional_f64(std::optional<double>& out, const bj::value& value) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (const double* number = value.if_double()) {
    out = *number;
  } else if (const std::int64_t* whole = value.if_int64()) {
    out = static_cast<double>(*whole);
  } else if (const std::uint64_t* large = value.if_uint64()) {
    out = static_cast<double>(*large);
  } else {
    return std::unexpected(cj::invalid_type(value, kExpectF64));
  }
  return {};
}

FieldRead read_elements(std::vector<ActionableElement>& out, const bj::value& value, const cj::RecordPath& path) {
  const bj::array* items = value.if_array();
  if (items == nullptr) return std::unexpected(cj::invalid_type(value, kExpectSequence));
  std::vector<ActionableElement> elements;
  elements.reserve(items->size());
  for (std::size_t index = 0; index < items->size(); ++index) {
    cj::RecordResult<ActionableElement> element = read_actionable_element((*items)[index], path.element(index));
    if (!element) return std::unexpected(std::move(element.error()));
    elements.push_back(std::move(*element));
  }
  out = std::move(elements);
  return {};
}

FieldRead read_element_field(ActionableElement& element, std::size_t field, const bj::value& value,
                             const cj::RecordPath&) {
  switch (field) {
    case 0:
      return read_text(element.reference, value);
    case 1:
      return read_text(element.role, value);
    case 2:
      return read_text(element.name, value);
    case 3:
      return read_text(element.value, value);
    default:
      return read_bool(element.disabled, value);
  }
}

FieldRead read_observation_field(ObservationData& observation, std::size_t field, const bj::value& value,
                                 const cj::RecordPath& path) {
  switch (field) {
    case 0:
      return read_text(observation.title, value);
    case 1:
      return read_text(observation.url, value);
    case 2:
      return read_text(observation.text, value);
    case 3:
      return read_u64(observation.mutation_revision, value);
    default:
      return read_elements(observation.elements, value, path);
  }
}

FieldRead read_action_field(ActionData& action, std::size_t field, const bj::value& value, const cj::RecordPath&) {
  switch (field) {
    case 0:
      return read_text(action.status, value);
    case 1:
      return read_optional_f64(action.x, value);
    case 2:
      return read_optional_f64(action.y, value);
    default:
      return read_optional_text(action.key_text, value);
  }
}

FieldRead read_metadata_field(MetadataData& metadata, std::size_t field, const bj::value& value,
                              const cj::RecordPath&) {
  return read_text(field == 0 ? metadata.title : metadata.url, value);
}

constexpr RecordShape<ActionableElement, 5> kElementShape{
    .expected = "struct ActionableElement",
    .keys = {"reference", "role", "name", "value", "disabled"},
    .required = {true, true, true, true, true},
    .read_field = read_element_field,
};
constexpr RecordShape<ObservationData, 5> kObservationShape{
    .expected = "struct ObservationData",
    .keys = {"title", "url", "text", "mutation_revision", "elements"},
    .required = {true, true, true, true, true},
    .read_field = read_observation_field,
};
constexpr RecordShape<ActionData, 4> kActionShape{
    .expected = "struct ActionData",
    .keys = {"status", "x", "y", "key_text"},
    .required = {true, false, false, false},
    .read_field = read_action_field,
};
constexpr RecordShape<MetadataData, 2> kMetadataShape{
    .expected = "struct MetadataData",
    .keys = {"title", "url"},
    .required = {true, true},
    .read_field = read_metadata_field,
};

// The first line of what the page threw, as the browser described it.
std::string exception_text(const bj::value& details) {
  const bj::object* fields = details.if_object();
  if (fields == nullptr) return "page script threw an exception";
  if (const bj::value* thrown = fields->if_contains("exception")) {
    if (const bj::object* object = thrown->if_object()) {
      if (auto description = cj::string_member(*object, "description"); description && !description->empty()) {
        return std::string(description->substr(0, description->find('\n')));
      }
    }
  }
  if (auto text = cj::string_member(*fields, "text"); text && !text->empty()) return std::string(*text);
  return "page script threw an exception";
}

template <class Record, class Read>
std::expected<Record, BrowserControllerError> read_result(const bj::value& evaluate_result,
                                                          const cj::RecordPath& path, Read read) {
  std::expected<const bj::value*, BrowserControllerError> value = evaluated_value(evaluate_result);
  if (!value) return std::unexpected(std::move(value.error()));
  cj::RecordResult<Record> record = read(**value, path.member("result").member("value"));
  if (!record) return std::unexpected(BrowserControllerError::operation(std::move(record.error().message)));
  return std::move(*record);
}

}  // namespace

cj::RecordResult<ObservationData> read_observation_data(const bj::value& value, const cj::RecordPath& path) {
  return read_record(kObservationShape, value, path);
}

cj::RecordResult<ActionableElement> read_actionable_element(const bj::value& value, const cj::RecordPath& path) {
  return read_record(kElementShape, value, path);
}

cj::RecordResult<ActionData> read_action_data(const bj::value& value, const cj::RecordPath& path) {
  return read_record(kActionShape, value, path);
}

cj::RecordResult<MetadataData> read_metadata_data(const bj::value& value, const cj::RecordPath& path) {
  return read_record(kMetadataShape, value, path);
}

std::expected<const bj::value*, BrowserControllerError> evaluated_value(const bj::value& evaluate_result) {
  const bj::object* answer = evaluate_result.if_object();
  if (answer == nullptr) return std::unexpected(BrowserControllerError::operation(kNoValueText));
  if (const bj::value* details = answer->if_contains("exceptionDetails")) {
    return std::unexpected(BrowserControllerError::operation(exception_text(*details)));
  }
  const bj::value* remote = answer->if_contains("result");
  const bj::object* remote_object = remote != nullptr ? remote->if_object() : nullptr;
  const bj::value* value = remote_object != nullptr ? remote_object->if_contains("value") : nullptr;
  if (value == nullptr) return std::unexpected(BrowserControllerError::operation(kNoValueText));
  return value;
}

std::expected<ObservationData, BrowserControllerError> read_observation_result(const bj::value& evaluate_result,
                                                                               const cj::RecordPath& path) {
  return read_result<ObservationData>(evaluate_result, path,
                                      [](const bj::value& value, const cj::RecordPath& at) {
                                        return read_observation_data(value, at);
                                      });
}

std::expected<ActionData, BrowserControllerError> read_action_result(const bj::value& evaluate_result,
                                                                     const cj::RecordPath& path) {
  return read_result<ActionData>(evaluate_result, path, [](const bj::value& value, const cj::RecordPath& at) {
    return read_action_data(value, at);
  });
}

std::expected<MetadataData, BrowserControllerError> read_metadata_result(const bj::value& evaluate_result,
                                                                         const cj::RecordPath& path) {
  return read_result<MetadataData>(evaluate_result, path, [](const bj::value& value, const cj::RecordPath& at) {
    return read_metadata_data(value, at);
  });
}

std::expected<void, BrowserControllerError> apply_observation_limits(ObservationData& observation,
                                                                     std::size_t offered) {
  const std::size_t limit = std::min(offered, kObservationReferenceCount);
  if (observation.elements.size() > limit) {
    return std::unexpected(BrowserControllerError::operation(kElementLimitText));
  }
  observation.title = cut_text_to_bytes(observation.title, kObservedTitleBytes);
  observation.url = cut_text_to_bytes(observation.url, kObservedUrlBytes);
  observation.text = cut_text_to_bytes(observation.text, kObservedTextBytes);
  for (ActionableElement& element : observation.elements) {
    element.name = std::string(common::text::truncate_utf16(element.name, kElementNameUnits));
    element.value = std::string(common::text::truncate_utf16(element.value, kElementValueUnits));
  }
  return {};
}

std::string cut_text_to_bytes(std::string_view text, std::size_t limit) {
  return std::string(common::text::truncate_bytes(text, limit));
}

}  // namespace brackmoor::browser
