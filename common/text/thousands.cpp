/*
 * Writes the number's digits into a stack buffer, then copies them out with commas between groups
 * of three counted from the right.
 */
#include <charconv>

#include "common/text/text.h"

namespace brackmoor::common::text {

std::string group_thousands(std::uint64_t value) {
  char digits[20];  // 18446744073709551615
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
  (void)ec;  // twenty characters hold every uint64_t
  const auto count = static_cast<std::size_t>(end - digits);

  std::string out;
  out.reserve(count + count / 3);
  for (std::size_t i = 0; i < count; ++i) {
    // For 1234567, `count` is 7 and commas go before i = 1 and i = 4, with 6 and 3 digits left.
    // The test on `i` keeps 100000 from starting with one.
    if (i != 0 && (count - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace brackmoor::common::text
