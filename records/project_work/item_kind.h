// The kind of an Action Item: "task", "bug" or "feature".
#pragma once

#include <optional>
#include <string_view>

namespace brackmoor::records {

/// An Action Item's kind, kept in item_kinds.
enum class ItemKind { Task, Bug, Feature };

/// The kind a text names, compared exactly (case-sensitive, untrimmed);
/// none for anything else.
std::optional<ItemKind> parse_item_kind(std::string_view text);

/// The kind's stored text.
std::string_view item_kind_text(ItemKind kind);

}  // namespace brackmoor::records
