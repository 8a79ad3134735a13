/*
 * Turns an item kind into its stored text and back, so that parsing the text of a kind gives the
 * same kind again.
 */
#include "records/project_work/item_kind.h"

namespace brackmoor::records {

std::optional<ItemKind> parse_item_kind(std::string_view text) {
  if (text == "task") return ItemKind::Task;
  if (text == "bug") return ItemKind::Bug;
  if (text == "feature") return ItemKind::Feature;
  return std::nullopt;
}

std::string_view item_kind_text(ItemKind kind) {
  switch (kind) {
    case ItemKind::Bug:
      return "bug";
    case ItemKind::Feature:
      return "feature";
    case ItemKind::Task:
      break;
  }
  // Task leaves the switch to end here, as would a value outside the enum.
  return "task";
}

}  // namespace brackmoor::records
