// Texts keyed "block:<n>": the streamed content blocks whose index is their
// key, read back in the order they arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brackmoor::providers {

/// A text under its key, such as a tool call's arguments under "block:3".
struct TextBlock {
  std::string id;    ///< the key
  std::string text;  ///< what it holds
};

/// A block whose key named its index.
struct NumberedBlock {
  std::uint64_t index = 0;  ///< the number after "block:"
  std::string text;         ///< a copy of the block's text
  friend bool operator==(const NumberedBlock&, const NumberedBlock&) = default;
};

/// The block's index with a copy of its text, when its key is numbered.
std::optional<NumberedBlock> parse_block_id(const TextBlock& block);
/// Every numbered block in input order; the others are skipped.
std::vector<NumberedBlock> collect_numbered_blocks(std::span<const TextBlock> blocks);

}  // namespace brackmoor::providers
