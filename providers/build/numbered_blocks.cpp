#include "providers/build/numbered_blocks.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace brackmoor::providers {

std::optional<std::uint64_t> parse_block_index(std::string_view id) {
  constexpr std::string_view kBlockPrefix = "block:";
  if (!id.starts_with(kBlockPrefix)) return std::nullopt;
  id.remove_prefix(kBlockPrefix.size());
  if (id.starts_with('+')) id.remove_prefix(1);
  // Digits only: a second sign, a "-" or a trailing letter refuses the key.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t index = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), index);
  if (error != std::errc{} || end != id.data() + id.size()) return std::nullopt;
  return index;
}

std::optional<NumberedBlock> parse_block_id(const TextBlock& block) {
  const auto index = parse_block_index(block.id);
  if (!index) return std::nullopt;
  return NumberedBlock{*index, block.text};
}

std::vector<NumberedBlock> collect_numbered_blocks(std::span<const TextBlock> blocks) {
  std::vector<NumberedBlock> numbered;
  for (const TextBlock& block : blocks) {
    if (auto parsed = parse_block_id(block)) numbered.push_back(std::move(*parsed));
  }
  return numbered;
}

}  // namespace brackmoor::providers
