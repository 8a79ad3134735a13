#include "files/engine/tool_arguments.h"

#include "common/text/text.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace brackmoor::files {

namespace {

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

/// A decimal number as the tools' argument readers accept it: an optional
/// sign, then digits with an optional fraction and exponent, or one of the
/// words inf, infinity and nan in any case. Hexadecimal forms are not numbers.
double parse_decimal_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::string lowered = common::text::ascii_lowered(text);
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lowered == "nan") return kNotANumber;

  // Shape check: from_chars alone would also take "nan(...)" and similar.
  std::size_t at = 0;
  std::size_t mantissa_digits = 0;
  while (at < text.size() && is_ascii_digit(text[at])) ++at, ++mantissa_digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_ascii_digit(text[at])) ++at, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return kNotANumber;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent_digits = 0;
    while (at < text.size() && is_ascii_digit(text[at])) ++at, ++exponent_digits;
    if (exponent_digits == 0) return kNotANumber;
  }
  if (at != text.size()) return kNotANumber;

  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return kNotANumber;
  // Out of range: from_chars leaves the value alone; the text still names a
  // huge or tiny number.
  if (error == std::errc::result_out_of_range) {
    const bool tiny = lowered.find("e-") != std::string::npos;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

}  // namespace

bool json_truthy(const boost::json::value* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return value->get_bool();
    case boost::json::kind::int64:
      return value->get_int64() != 0;
    case boost::json::kind::uint64:
      return value->get_uint64() != 0;
    case boost::json::kind::double_:
      return value->get_double() != 0.0;
    case boost::json::kind::string:
      return !value->get_string().empty();
    case boost::json::kind::array:
    case boost::json::kind::object:
      return true;
  }
  return false;
}

double json_number(const boost::json::value* value) {
  if (value == nullptr) return kNotANumber;
  switch (value->kind()) {
    case boost::json::kind::null:
      return 0.0;
    case boost::json::kind::bool_:
      return value->get_bool() ? 1.0 : 0.0;
    case boost::json::kind::int64:
      return static_cast<double>(value->get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value->get_uint64());
    case boost::json::kind::double_:
      return value->get_double();
    case boost::json::kind::string: {
      const std::string_view text = common::text::trim(value->get_string());
      return text.empty() ? 0.0 : parse_decimal_number(text);
    }
    case boost::json::kind::array:
    case boost::json::kind::object:
      return kNotANumber;
  }
  return kNotANumber;
}

}  // namespace brackmoor::files
