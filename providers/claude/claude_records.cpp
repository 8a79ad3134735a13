/*
 * Two checks of an identifier's form; neither looks up whether the model or session exists.
 */
#include "providers/claude/claude_records.h"

#include "common/text/text.h"

namespace brackmoor::providers {

bool is_valid_model_id(std::string_view text) {
  // Units, not bytes, are counted: a character above U+FFFF takes two, so 150 of them just fit.
  if (text.empty() || common::text::count_utf16_units(text) > 300) return false;
  if (common::text::contains_whitespace(text)) return false;
  for (char c : text) {
    if (c == '\0' || c == '<' || c == '>') return false;
  }
  return true;
}

bool looks_like_session_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

}  // namespace brackmoor::providers
