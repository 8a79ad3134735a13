#include "common/json/record_head.h"

#include "common/json/json.h"

namespace brackmoor::common::json {

namespace {

/// Where the JSON string that opens at `at` ends (just past its closing
/// quotation mark); none when it does not end within `text`.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  for (std::size_t end = at + 1; end < text.size(); ++end) {
    if (text[end] == '\\') {
      ++end;
      continue;
    }
    if (text[end] == '"') return end + 1;
  }
  return std::nullopt;
}

/// Moves `at` past `expected` when the text goes on with it.
bool take(std::string_view text, std::size_t& at, std::string_view expected) {
  if (text.substr(at, expected.size()) != expected) return false;
  at += expected.size();
  return true;
}

/// Moves `at` past the member `,"key":` and its string value.
bool take_string_member(std::string_view text, std::size_t& at, std::string_view key) {
  if (!take(text, at, ",\"") || !take(text, at, key) || !take(text, at, "\":")) return false;
  auto end = string_end(text, at);
  if (!end) return false;
  at = *end;
  return true;
}

}  // namespace

std::optional<std::string> chat_id_in_record_head(std::string_view head, std::string_view id,
                                                  std::initializer_list<std::string_view> strings_before) {
  std::size_t at = 0;
  if (!take(head, at, R"({"id":")") || !take(head, at, id) || !take(head, at, "\"")) return std::nullopt;
  for (std::string_view key : strings_before) {
    if (!take_string_member(head, at, key)) return std::nullopt;
  }
  if (!take(head, at, R"(,"chatId":)")) return std::nullopt;
  auto end = string_end(head, at);
  if (!end) return std::nullopt;
  // Read as JSON reads it: escapes and all.
  auto parsed = parse(head.substr(at, *end - at));
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return std::string(parsed->get_string());
}

}  // namespace brackmoor::common::json
