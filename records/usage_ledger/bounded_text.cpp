/*
 * Picks a report's string member or the fallback and sends either through the same cleaning loop,
 * so the fallback is bounded too.
 */
#include "records/usage_ledger/bounded_text.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/object.hpp>

#include <algorithm>

namespace brackmoor::records {

std::string clean_bounded_text(std::string_view text, std::size_t max_chars) {
  // Declared outside the if because text may view it until the loop ends.
  std::string valid;
  if (!common::text::is_valid_utf8(text)) {
    valid = common::text::to_valid_utf8_lossy(text);
    text = valid;
  }
  std::string cleaned;
  // A UTF-8 character takes at most four bytes, so 100 characters need no more than 400.
  cleaned.reserve(std::min(text.size(), max_chars * 4));
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size() && chars < max_chars) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = common::text::utf8_sequence_length(text.substr(at));
    // U+0080–U+009F are the two-byte sequences C2 80 to C2 9F.
    const bool control =
        lead < 0x20 || lead == 0x7f || (lead == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f);
    // Text is well-formed here, so a byte follows any C2 lead. U+0085 (C2 85) becomes one space
    // and counts as one character.
    if (control) {
      cleaned.push_back(' ');
    } else {
      cleaned.append(text, at, length);
    }
    at += length;
    ++chars;
  }
  return cleaned;
}

std::string read_bounded_text(const boost::json::value& report, std::string_view key, std::string_view fallback,
                              std::size_t max_chars) {
  if (const boost::json::object* fields = report.if_object()) {
    if (auto text = common::json::string_member(*fields, key)) return clean_bounded_text(*text, max_chars);
  }
  return clean_bounded_text(fallback, max_chars);
}

}  // namespace brackmoor::records
