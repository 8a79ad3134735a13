// The tool argument check.
#include "common/json/tool_arguments.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cmath>
#include <cstdint>

namespace brackmoor::common::json {
// Named, not anonymous: the library's files are compiled in batches.
namespace tool_arguments_check {

namespace bj = boost::json;
namespace cj = common::json;

constexpr std::string_view kNestingLimitText = " exceeds the supported nesting limit";
constexpr std::string_view kNoSchemaText = " has no valid tool schema";
constexpr std::string_view kTypeText = " must match type ";
constexpr std::string_view kEnumText = " must be one of ";
constexpr std::string_view kTooManyItemsText = " has too many items";
constexpr std::string_view kTooFewItemsText = " has too few items";
constexpr std::string_view kTooLongText = " is too long";
constexpr std::string_view kTooShortText = " is too short";
constexpr std::string_view kOutOfRangeText = " is out of range";
constexpr std::string_view kRequiredText = " is required";
constexpr std::string_view kReservedKeyText = " contains a reserved key";
constexpr std::string_view kNotAllowedText = " is not allowed";

// The comparison is exact and case-sensitive. check_object applies it to the member names of the
// checked value, not to those of the schema.
bool is_reserved_key(std::string_view key) { return key == "__proto__" || key == "constructor" || key == "prototype"; }

std::string_view view_of(const bj::string& text) { return {text.data(), text.size()}; }

// `number` must hold a number, since get_double throws on any other kind. Integers beyond 2^53 are
// rounded: 9007199254740993 becomes 9007199254740992, so range checks on such values are only that
// precise.
double as_double(const bj::value& number) {
  if (const std::int64_t* i = number.if_int64()) return static_cast<double>(*i);
  if (const std::uint64_t* u = number.if_uint64()) return static_cast<double>(*u);
  return number.get_double();
}

// Numbers are kept in the form they were read in; two numbers are equal
// only in the same form.
enum class NumberForm { NonNegative, Negative, Floating };

// A non-negative integer gets the same form whether it is stored as int64 or uint64, so the
// storage type alone never makes two equal integers differ. `number` must be a number, because
// everything that is not an integer falls through to Floating.
NumberForm form_of(const bj::value& number) {
  if (const std::int64_t* i = number.if_int64()) return *i < 0 ? NumberForm::Negative : NumberForm::NonNegative;
  if (number.is_uint64()) return NumberForm::NonNegative;
  return NumberForm::Floating;
}

// Deep equality for matching enum choices. 1 and 1.0 differ here because their forms differ, so an
// enum of [1] refuses 1.0 even though type_matches takes 1.0 as an "integer".
bool json_equal(const bj::value& a, const bj::value& b) {
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    const NumberForm form = form_of(a);
    if (form != form_of(b)) return false;
    switch (form) {
      case NumberForm::NonNegative:
        // One side may be stored as int64 and the other as uint64; reading both as unsigned makes
        // them comparable. The form guarantees that neither is negative.
        return *cj::as_u64_id(&a) == *cj::as_u64_id(&b);
      case NumberForm::Negative:
        // form_of answers Negative only for an int64, so get_int64 cannot throw on either side.
        return a.get_int64() == b.get_int64();
      case NumberForm::Floating:
        return a.get_double() == b.get_double();
    }
  }
  // Kinds can be compared directly only after numbers are dealt with: int64 and uint64 are
  // different kinds, and 5 in one would otherwise differ from 5 in the other.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const bj::array& left = a.get_array();
      const bj::array& right = b.get_array();
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!json_equal(left[i], right[i])) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const bj::object& left = a.get_object();
      const bj::object& right = b.get_object();
      // With equal sizes and unique keys, finding every left member on the right is enough. Member
      // order plays no part: {"a":1,"b":2} equals {"b":2,"a":1}.
      if (left.size() != right.size()) return false;
      for (const auto& member : left) {
        const bj::value* other = right.if_contains(member.key());
        if (other == nullptr || !json_equal(member.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;  // numbers were compared above
  }
}

// Where the value being looked at sits: one link per level, kept on the
// stack of the walk, so a check that passes builds no path text at all.
struct ToolArgumentPlace {
  // Not owned: it points into a calling frame, so a place must not outlive the check_value call it
  // was made for.
  const ToolArgumentPlace* parent;  ///< the enclosing value's place; null at the checked value
  // A view into the caller's path or the object's key, not a copy; left empty for an element.
  std::string_view name;            ///< the checked value's path, or the member name
  std::size_t index;                ///< the element index when `is_element`
  bool is_element;

  // The place written out: the root's path, ".name" per member, "[i]" per element.
  void write(std::string& out) const {
    if (parent == nullptr) {
      out += name;
      return;
    }
    // The outermost place has to be written first, so the recursion runs up to the root before
    // this level adds its part. Element 3 of member "rows" under the root "input" gives "input",
    // then ".rows", then "[3]".
    parent->write(out);
    if (is_element) {
      out += '[';
      out += std::to_string(index);
      out += ']';
    } else {
      out += '.';
      out += name;
    }
  }

  std::string failure(std::string_view text, std::string_view detail = {}) const {
    std::string message;
    write(message);
    message += text;
    message += detail;
    return message;
  }

  // Names a member of this place without building a place for it, which also serves a required
  // member that is absent and so has no value to walk into.
  std::string member_failure(std::string_view key, std::string_view text) const {
    std::string message;
    write(message);
    message += '.';
    message += key;
    message += text;
    return message;
  }
};

// An array of names is a list of alternatives: ["string","null"] accepts null through its second
// entry. Entries that are not strings are skipped, so an empty array, or a `type` that is neither
// string nor array, matches no value.
bool satisfies_type(const bj::value& value, const bj::value& type) {
  if (const bj::string* name = type.if_string()) return type_matches(value, view_of(*name));
  if (const bj::array* names = type.if_array()) {
    for (const bj::value& name : *names) {
      if (const bj::string* text = name.if_string(); text != nullptr && type_matches(value, view_of(*text)))
        return true;
    }
  }
  return false;
}

// The keywords of one schema that the check uses, found in one pass over its
// members (keys of an object are unique); a missing keyword stays null.
struct SchemaKeywords {
  // The pointers borrow from the schema object, which must stay alive and unchanged while they are
  // used. The values can be of any kind, so each user tests the kind before reading.
  const bj::value* type = nullptr;
  const bj::value* choices = nullptr;  ///< "enum"
  const bj::value* max_items = nullptr;
  const bj::value* min_items = nullptr;
  const bj::value* items = nullptr;
  const bj::value* max_length = nullptr;
  const bj::value* min_length = nullptr;
  const bj::value* minimum = nullptr;
  const bj::value* maximum = nullptr;
  const bj::value* required = nullptr;
  const bj::value* properties = nullptr;
  const bj::value* additional = nullptr;  ///< "additionalProperties"

  explicit SchemaKeywords(const bj::object& schema);
};

// Each keyword and the slot it fills.
constexpr std::pair<std::string_view, const bj::value * SchemaKeywords::*> kSchemaKeywordSlots[] = {
    {"type", &SchemaKeywords::type},
    {"enum", &SchemaKeywords::choices},
    {"maxItems", &SchemaKeywords::max_items},
    {"minItems", &SchemaKeywords::min_items},
    {"items", &SchemaKeywords::items},
    {"maxLength", &SchemaKeywords::max_length},
    {"minLength", &SchemaKeywords::min_length},
    {"minimum", &SchemaKeywords::minimum},
    {"maximum", &SchemaKeywords::maximum},
    {"required", &SchemaKeywords::required},
    {"properties", &SchemaKeywords::properties},
    {"additionalProperties", &SchemaKeywords::additional},
};

// A new keyword needs both a field and a row in kSchemaKeywordSlots; without the row its field
// stays null and the keyword is ignored like any unknown one.
SchemaKeywords::SchemaKeywords(const bj::object& schema) {
  for (const auto& member : schema) {
    const std::string_view key(member.key().data(), member.key().size());
    for (const auto& [name, slot] : kSchemaKeywordSlots) {
      if (key == name) {
        this->*slot = &member.value();
        break;
      }
    }
  }
}

// A size keyword counts only when written as a non-negative integer.
std::optional<std::uint64_t> size_keyword(const bj::value* keyword) { return cj::as_u64_id(keyword); }

// Declared ahead because check_array and check_object call back into it for nested values.
std::optional<std::string> check_value(const bj::value& value, const bj::value& schema_value,
                                       const ToolArgumentPlace& place, std::size_t depth);

// The size bounds come before the elements, so an array that is too long is reported as such even
// when an element is wrong too. `depth` is already that of the elements.
std::optional<std::string> check_array(const bj::array& array, const SchemaKeywords& schema,
                                       const ToolArgumentPlace& place, std::size_t depth) {
  // Both bounds are inclusive: with maxItems 3, three elements pass and four are refused. An empty
  // optional sets no bound.
  if (const auto most = size_keyword(schema.max_items); most && array.size() > *most)
    return place.failure(kTooManyItemsText);
  if (const auto least = size_keyword(schema.min_items); least && array.size() < *least)
    return place.failure(kTooFewItemsText);
  // Only a single schema object is applied to the elements; without one they are accepted
  // unexamined.
  if (schema.items == nullptr || !schema.items->is_object()) return std::nullopt;
  for (std::size_t i = 0; i < array.size(); ++i) {
    const ToolArgumentPlace element{&place, {}, i, true};
    if (auto refused = check_value(array[i], *schema.items, element, depth)) return refused;
  }
  return std::nullopt;
}

std::optional<std::string> check_string(std::string_view text, const SchemaKeywords& schema,
                                        const ToolArgumentPlace& place) {
  if (schema.max_length == nullptr && schema.min_length == nullptr) return std::nullopt;
  // Length is measured in UTF-16 units, not bytes or characters: "a" followed by U+1F600 counts as
  // 1 + 2 = 3 and fails a maxLength of 2. The count is skipped when neither bound is present.
  const std::size_t units = common::text::count_utf16_units(text);
  if (const auto most = size_keyword(schema.max_length); most && *most < units) return place.failure(kTooLongText);
  if (const auto least = size_keyword(schema.min_length); least && *least > units) return place.failure(kTooShortText);
  return std::nullopt;
}

// Both bounds are inclusive, so a minimum of 1 accepts 1 and refuses 0.5. A bound that is not a
// number is ignored.
std::optional<std::string> check_number(double number, const SchemaKeywords& schema, const ToolArgumentPlace& place) {
  if (schema.minimum != nullptr && schema.minimum->is_number() && number < as_double(*schema.minimum))
    return place.failure(kOutOfRangeText);
  if (schema.maximum != nullptr && schema.maximum->is_number() && number > as_double(*schema.maximum))
    return place.failure(kOutOfRangeText);
  return std::nullopt;
}

// Required names are checked before any member is visited, so a missing one is reported ahead of a
// reserved or disallowed key.
std::optional<std::string> check_object(const bj::object& object, const SchemaKeywords& schema,
                                        const ToolArgumentPlace& place, std::size_t depth) {
  if (schema.required != nullptr && schema.required->is_array()) {
    for (const bj::value& name : schema.required->get_array()) {
      const bj::string* text = name.if_string();
      // Only presence counts: a member whose value is null satisfies `required`. Entries that are
      // not strings are skipped.
      if (text != nullptr && !object.contains(view_of(*text)))
        return place.member_failure(view_of(*text), kRequiredText);
    }
  }
  const bj::object* properties = schema.properties != nullptr ? schema.properties->if_object() : nullptr;
  const bj::value* additional = schema.additional;
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    // Tested before the schema lookup, so listing such a name under "properties" does not admit
    // it. The message names the enclosing object, not the key.
    if (is_reserved_key(key)) return place.failure(kReservedKeyText);
    const bj::value* member_schema = properties != nullptr ? properties->if_contains(key) : nullptr;
    // "additionalProperties" concerns only members that "properties" does not list. False refuses
    // them and an object becomes their schema; with any other value they stay without one.
    if (member_schema == nullptr && additional != nullptr) {
      if (additional->is_bool() && !additional->get_bool()) return place.member_failure(key, kNotAllowedText);
      if (additional->is_object()) member_schema = additional;
    }
    if (member_schema == nullptr) continue;
    const ToolArgumentPlace inner{&place, key, 0, false};
    if (auto refused = check_value(member.value(), *member_schema, inner, depth)) return refused;
  }
  return std::nullopt;
}

// One value against one schema, in the order depth, schema kind, type, enum,
// then the keywords of the value's kind.
std::optional<std::string> check_value(const bj::value& value, const bj::value& schema_value,
                                       const ToolArgumentPlace& place, std::size_t depth) {
  // A value at depth 64 is still checked and one at 65 is refused. This also bounds the mutual
  // recursion with check_array and check_object.
  if (depth > kMaxToolArgumentDepth) return place.failure(kNestingLimitText);
  const bj::object* schema_object = schema_value.if_object();
  // Only an object counts as a schema, so the boolean schemas true and false are refused here as
  // well as null.
  if (schema_object == nullptr) return place.failure(kNoSchemaText);
  const SchemaKeywords schema(*schema_object);

  // A `type` of null is treated like a missing one.
  if (schema.type != nullptr && !schema.type->is_null() && !satisfies_type(value, *schema.type))
    return place.failure(kTypeText, cj::to_string(*schema.type));
  // An enum that is not an array is ignored, while an empty array refuses every value.
  if (schema.choices != nullptr && schema.choices->is_array()) {
    bool found = false;
    for (const bj::value& choice : schema.choices->get_array()) {
      if (json_equal(value, choice)) {
        found = true;
        break;
      }
    }
    if (!found) return place.failure(kEnumText, cj::to_string(*schema.choices));
  }

  const std::size_t below = depth + 1;
  // The value's own kind picks the keywords, not the schema's `type`: maxItems has no effect on a
  // string. Null and booleans have none beyond type and enum.
  if (const bj::array* array = value.if_array()) return check_array(*array, schema, place, below);
  if (const bj::string* text = value.if_string()) return check_string(view_of(*text), schema, place);
  if (value.is_number()) return check_number(as_double(value), schema, place);
  if (const bj::object* object = value.if_object()) return check_object(*object, schema, place, below);
  return std::nullopt;
}

}  // namespace tool_arguments_check

bool type_matches(const bj::value& value, std::string_view type_name) {
  if (type_name == "null") return value.is_null();
  if (type_name == "boolean") return value.is_bool();
  if (type_name == "integer") {
    if (value.is_int64() || value.is_uint64()) return true;
    // 3.0 equals its truncation and passes; 3.5 truncates to 3.0 and does not. Infinity also
    // equals its own truncation, so the finite test is needed to keep it out.
    if (const double* number = value.if_double()) return std::isfinite(*number) && std::trunc(*number) == *number;
    return false;
  }
  if (type_name == "number") return value.is_number();
  if (type_name == "string") return value.is_string();
  if (type_name == "array") return value.is_array();
  if (type_name == "object") return value.is_object();
  return false;
}

std::optional<std::string> validate_tool_arguments(const bj::value& value, const bj::value& schema,
                                                   std::string_view path, std::size_t depth) {
  // The root views `path` without copying it, so the text must last for the call. A starting
  // `depth` above 0 uses up part of the limit: from 60, only four more levels are checked.
  const tool_arguments_check::ToolArgumentPlace root{nullptr, path, 0, false};
  return tool_arguments_check::check_value(value, schema, root, depth);
}

std::optional<std::string> check_tool_arguments(const bj::value& value, const bj::value& schema,
                                                std::string_view label) {
  return validate_tool_arguments(value, schema, label, 0);
}

}  // namespace brackmoor::common::json
