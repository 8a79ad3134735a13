// How the file tools read their arguments: the lenient truth and number
// readings that read_file applies to its optional members.
#pragma once

#include <boost/json/fwd.hpp>

namespace brackmoor::files {

/// The truth of an optional member (null pointer: absent). Absent and null
/// are false, a boolean is itself, a number is true unless zero, a text
/// unless empty, an array or object always.
bool json_truthy(const boost::json::value* value);

/// The number in an optional member (null pointer: absent). Absent is NaN,
/// null 0, false and true 0 and 1, a number its value; a text, trimmed of
/// Unicode white space, is 0 when empty, its value when it is a decimal
/// floating-point number ("10", " -2.5e3 ", "inf"), NaN otherwise; an array
/// or object is NaN.
double json_number(const boost::json::value* value);

}  // namespace brackmoor::files
