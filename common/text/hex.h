// Hexadecimal digits, read one at a time.
#pragma once

namespace brackmoor::common::text {

/// The value (0-15) of a hexadecimal digit of either case; -1 for any other byte.
int hex_value(char c);

}  // namespace brackmoor::common::text
