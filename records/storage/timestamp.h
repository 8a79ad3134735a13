// The timestamp text the record stores write.
#pragma once

#include <string>

namespace brackmoor::records {

/// The current UTC time as RFC 3339 text with exactly three fraction digits
/// and "Z": "2025-03-04T05:06:07.089Z". Cannot fail.
std::string now_timestamp_text();

}  // namespace brackmoor::records
