/*
 * Pairs each text with the index named by its key, dropping blocks whose key gives none; repeated
 * indexes are kept and nothing is sorted.
 */
#include "providers/build/numbered_blocks.h"

#include "providers/api/json_fields.h"

#include <string_view>
#include <utility>

namespace brackmoor::providers {

std::optional<NumberedBlock> parse_block_id(const TextBlock& block) {
  // Resolves to the overload taking the key text, not to this function.
  const auto index = parse_block_id(block.id);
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
