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
namespace {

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

bool is_reserved_key(std::string_view key) {
  return key == "__proto__" || key == "constructor" || key == "prototype";
}

std::string_view view_of(const bj::string& text) { return {text.data(), text.size()}; }

double as_double(const bj::value& number) {
  if (const std::int64_t* i = number.if_int64()) return static_cast<double>(*i);
  if (const std::uint64_t* u = number.if_uint64()) return static_cast<double>(*u);
  return number.get_double();
}

// Numbers are kept in the form they were read in; two numbers are equal
// only in the same form.
enum class NumberForm { NonNegative, Negative, Floating };

NumberForm form_of(const bj::value& number) {
  if (const std::int64_t* i = number.if_int64()) return *i < 0 ? NumberForm::Negative : NumberForm::NonNegative;
  if (number.is_uint64()) return NumberForm::NonNegative;
  return NumberForm::Floating;
}

bool json_equal(const bj::value& a, const bj::value& b) {
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    const NumberForm form = form_of(a);
    if (form != form_of(b)) return false;
    switch (form) {
      case NumberForm::NonNegative:
        return *cj::as_u64_id(&a) == *cj::as_u64_id(&b);
      case NumberForm::Negative:
        return a.get_int64() == b.get_int64();
      case NumberForm::Floating:
        return a.get_double() == b.get_double();
    }
  }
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

// One check, with the path of the value being looked at kept in one buffer
// that grows and shrinks as the walk goes down and back up.
class Validation {
 public:
  explicit Validation(std::string_view path) : path_(path) {}

  std::optional<std::string> check(const bj::value& value, const bj::value& schema_value, std::size_t depth) {
    if (depth > kMaxToolArgumentDepth) return failure(kNestingLimitText);
    const bj::object* schema = schema_value.if_object();
    if (schema == nullptr) return failure(kNoSchemaText);

    if (const bj::value* type = schema->if_contains("type"); type != nullptr && !type->is_null()) {
      if (!satisfies_type(value, *type)) return failure(kTypeText, cj::to_string(*type));
    }
    if (const bj::value* choices = schema->if_contains("enum"); choices != nullptr && choices->is_array()) {
      bool found = false;
      for (const bj::value& choice : choices->get_array()) {
        if (json_equal(value, choice)) {
          found = true;
          break;
        }
      }
      if (!found) return failure(kEnumText, cj::to_string(*choices));
    }

    const std::size_t below = depth + 1;
    if (const bj::array* array = value.if_array()) return check_array(*array, *schema, below);
    if (const bj::string* text = value.if_string()) return check_string(view_of(*text), *schema);
    if (value.is_number()) return check_number(as_double(value), *schema);
    if (const bj::object* object = value.if_object()) return check_object(*object, *schema, below);
    return std::nullopt;
  }

 private:
  static bool satisfies_type(const bj::value& value, const bj::value& type) {
    if (const bj::string* name = type.if_string()) return type_matches(value, view_of(*name));
    if (const bj::array* names = type.if_array()) {
      for (const bj::value& name : *names) {
        if (const bj::string* text = name.if_string(); text != nullptr && type_matches(value, view_of(*text)))
          return true;
      }
    }
    return false;
  }

  // A size keyword counts only when written as a non-negative integer.
  static std::optional<std::uint64_t> size_keyword(const bj::object& schema, std::string_view key) {
    return cj::as_u64_id(schema.if_contains(key));
  }

  std::optional<std::string> check_array(const bj::array& array, const bj::object& schema, std::size_t depth) {
    if (const auto most = size_keyword(schema, "maxItems"); most && array.size() > *most)
      return failure(kTooManyItemsText);
    if (const auto least = size_keyword(schema, "minItems"); least && array.size() < *least)
      return failure(kTooFewItemsText);
    const bj::value* items = schema.if_contains("items");
    if (items == nullptr || !items->is_object()) return std::nullopt;
    for (std::size_t i = 0; i < array.size(); ++i) {
      const std::size_t mark = path_.size();
      path_ += '[';
      path_ += std::to_string(i);
      path_ += ']';
      auto refused = check(array[i], *items, depth);
      if (refused) return refused;
      path_.resize(mark);
    }
    return std::nullopt;
  }

  std::optional<std::string> check_string(std::string_view text, const bj::object& schema) {
    const std::size_t units = common::text::count_utf16_units(text);
    if (const auto most = size_keyword(schema, "maxLength"); most && *most < units) return failure(kTooLongText);
    if (const auto least = size_keyword(schema, "minLength"); least && *least > units)
      return failure(kTooShortText);
    return std::nullopt;
  }

  std::optional<std::string> check_number(double number, const bj::object& schema) {
    if (const bj::value* minimum = schema.if_contains("minimum");
        minimum != nullptr && minimum->is_number() && number < as_double(*minimum))
      return failure(kOutOfRangeText);
    if (const bj::value* maximum = schema.if_contains("maximum");
        maximum != nullptr && maximum->is_number() && number > as_double(*maximum))
      return failure(kOutOfRangeText);
    return std::nullopt;
  }

  std::optional<std::string> check_object(const bj::object& object, const bj::object& schema, std::size_t depth) {
    if (const bj::value* required = schema.if_contains("required"); required != nullptr && required->is_array()) {
      for (const bj::value& name : required->get_array()) {
        const bj::string* text = name.if_string();
        if (text != nullptr && !object.contains(view_of(*text))) return member_failure(view_of(*text), kRequiredText);
      }
    }
    const bj::value* properties_value = schema.if_contains("properties");
    const bj::object* properties = properties_value != nullptr ? properties_value->if_object() : nullptr;
    const bj::value* additional = schema.if_contains("additionalProperties");
    for (const auto& member : object) {
      const std::string_view key(member.key().data(), member.key().size());
      if (is_reserved_key(key)) return failure(kReservedKeyText);
      const bj::value* member_schema = properties != nullptr ? properties->if_contains(key) : nullptr;
      if (member_schema == nullptr && additional != nullptr) {
        if (additional->is_bool() && !additional->get_bool()) return member_failure(key, kNotAllowedText);
        if (additional->is_object()) member_schema = additional;
      }
      if (member_schema == nullptr) continue;
      const std::size_t mark = path_.size();
      path_ += '.';
      path_ += key;
      auto refused = check(member.value(), *member_schema, depth);
      if (refused) return refused;
      path_.resize(mark);
    }
    return std::nullopt;
  }

  std::string failure(std::string_view text, std::string_view detail = {}) const {
    std::string message = path_;
    message += text;
    message += detail;
    return message;
  }

  std::string member_failure(std::string_view key, std::string_view text) const {
    std::string message = path_;
    message += '.';
    message += key;
    message += text;
    return message;
  }

  std::string path_;
};

}  // namespace

bool type_matches(const bj::value& value, std::string_view type_name) {
  if (type_name == "null") return value.is_null();
  if (type_name == "boolean") return value.is_bool();
  if (type_name == "integer") {
    if (value.is_int64() || value.is_uint64()) return true;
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
  Validation validation(path);
  return validation.check(value, schema, depth);
}

std::optional<std::string> check_tool_arguments(const bj::value& value, const bj::value& schema,
                                                std::string_view label) {
  return validate_tool_arguments(value, schema, label, 0);
}

}  // namespace brackmoor::common::json
