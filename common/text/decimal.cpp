/*
 * Reads an unsigned 64-bit number from decimal text.
 */
#include <charconv>

#include "common/text/text.h"

namespace brackmoor::common::text {

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops without an error at the x of "12x", so the end is compared too.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace brackmoor::common::text
