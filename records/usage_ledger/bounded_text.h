// Texts that go into the usage ledger from reports: bounded in length and
// free of control characters, so that one odd report cannot bloat the ledger
// or break the lines of a cost report. Nothing is trimmed.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace brackmoor::records {

/// The first `max_chars` characters of `text`, each control character
/// (U+0000–U+001F, U+007F–U+009F) replaced by a space. Ill-formed UTF-8
/// reads as U+FFFD.
std::string clean_bounded_text(std::string_view text, std::size_t max_chars);

/// The member `key` of `report` when it is a JSON string, else
/// `fallback`, cleaned to at most `max_chars` characters. A report that is
/// no object has no members.
std::string read_bounded_text(const boost::json::value& report, std::string_view key, std::string_view fallback,
                              std::size_t max_chars);

}  // namespace brackmoor::records
