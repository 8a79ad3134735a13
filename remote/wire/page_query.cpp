// The listing routes' query strings and page rules.
#include "remote/wire/page_query.h"

#include "common/json/record_reader.h"
#include "common/text/hex.h"
#include "common/text/text.h"
#include "remote/wire/readers.h"

#include <array>
#include <charconv>
#include <functional>
#include <span>
#include <vector>

namespace brackmoor::remote::wire {
namespace {

// A raw query goes through read_fields, which splits it at the ampersands, decodes names and
// values and hands each value to a callback by its position in a table of names. read_page_query
// and read_project_query supply the table and the callback, and return either the filled record or
// the finished refusal text. They judge form only: a limit of 0 or a cursor that is no number
// still reads. check_page_query then settles the page size and the cursor's length, and
// read_cursor alone decides whether the cursor is a number.
constexpr std::string_view kRefusal = "Failed to deserialize query string: ";
constexpr std::uint64_t kDefaultPageSize = 50;
constexpr std::uint64_t kMaxPageSize = 100;
constexpr std::size_t kMaxCursorBytes = 512;

// Adds the prefix, so it must be applied once per refusal; what a callback returns to read_fields
// already has it.
std::string refusal(std::string_view reason) {
  std::string text(kRefusal);
  text += reason;
  return text;
}

// A form-encoded piece: "+" is a space, "%XY" the byte XY. None when an
// escape is not "%" and two hex digits, or the bytes are not UTF-8.
std::optional<std::string> form_decode(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both digits must lie inside the piece: "%4" has size 2 and is refused, while "%41" has
      // size 3 and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= piece.size()) return std::nullopt;
      const int high = common::text::hex_value(piece[i + 1]);
      const int low = common::text::hex_value(piece[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>((high << 4) | low);
      i += 2;
    }
  }
  // Checked on the whole result because one character can arrive as several escapes: in "%C3%A9"
  // neither byte is valid UTF-8 alone.
  if (!common::text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

using Taken = std::expected<void, std::string>;

// Hands each field of the query to `take` with its index in `names` and its
// decoded value, in text order; refuses unknown and repeated names, values
// that do not decode and the first refusal of `take`.
Taken read_fields(std::string_view query, std::span<const std::string_view> names,
                  const std::function<Taken(std::size_t, std::string)>& take) {
  std::vector<bool> seen(names.size(), false);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Doubled, leading and trailing ampersands are passed over.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Without "=" the whole piece is the name. Names are compared after decoding, so "l%69mit"
    // counts as limit and as a repeat of it.
    const auto name = form_decode(piece.substr(0, eq));
    if (!name) return std::unexpected(refusal("invalid percent-encoding in a field name"));
    std::size_t index = 0;
    while (index < names.size() && names[index] != *name) ++index;
    if (index == names.size()) {
      return std::unexpected(refusal(unknown_field_message(*name, names)));
    }
    if (seen[index]) return std::unexpected(refusal(common::json::duplicate_field(*name).message));
    seen[index] = true;
    // The split is at the first "=", so "cursor=a=b" has the value "a=b"; a bare "cursor" has an
    // empty value, which is not the same as no cursor.
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!value) return std::unexpected(refusal("invalid percent-encoding in the value of `" + *name + "`"));
    if (auto taken = take(index, std::move(*value)); !taken) return taken;
  }
  return {};
}

// An unsigned decimal integer as a query value: an optional "+" and digits.
std::expected<std::uint64_t, std::string> read_unsigned(std::string_view name, std::string_view text) {
  const std::string prefix = "invalid value for `" + std::string(name) + "`: ";
  if (text.empty()) return std::unexpected(refusal(prefix + "cannot parse integer from empty string"));
  std::string_view digits = text;
  // form_decode turns a raw "+" into a space, so a plus sign gets here only when sent as "%2B";
  // "limit=+5" arrives with a leading space and is refused.
  if (digits.front() == '+') digits.remove_prefix(1);
  // With nothing but digits left, from_chars can fail only on range, so the end pointer it returns
  // needs no check.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(refusal(prefix + "invalid digit found in string"));
  }
  std::uint64_t value = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) {
    return std::unexpected(refusal(prefix + "number too large to fit in target type"));
  }
  return value;
}

}  // namespace

std::expected<PageQuery, std::string> read_page_query(std::string_view query) {
  static constexpr std::array<std::string_view, 2> kNames{"cursor", "limit"};
  PageQuery page;
  auto read = read_fields(query, kNames, [&](std::size_t index, std::string value) -> Taken {
    // The index follows the order of kNames: 0 is cursor, and what remains is limit.
    if (index == 0) {
      page.cursor = std::move(value);
      return {};
    }
    auto limit = read_unsigned("limit", value);
    if (!limit) return std::unexpected(std::move(limit.error()));
    page.limit = *limit;
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return page;
}

std::expected<ProjectQuery, std::string> read_project_query(std::string_view query) {
  static constexpr std::array<std::string_view, 1> kNames{"project_id"};
  ProjectQuery project;
  auto read = read_fields(query, kNames, [&](std::size_t, std::string value) -> Taken {
    project.project_id = std::move(value);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return project;
}

std::expected<CheckedPage, ApiError> check_page_query(const PageQuery& query) {
  CheckedPage page{query.cursor, query.limit.value_or(kDefaultPageSize)};
  // The limit is judged before the cursor, so a query wrong in both reports the page size.
  if (page.limit < 1 || page.limit > kMaxPageSize) return std::unexpected(errors::invalid_page_size);
  if (page.cursor && page.cursor->size() > kMaxCursorBytes) return std::unexpected(errors::invalid_cursor);
  return page;
}

std::optional<std::uint64_t> read_cursor(std::string_view cursor) {
  if (cursor.starts_with('+')) cursor.remove_prefix(1);
  if (cursor.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), value);
  // from_chars stops at the first character that is no digit without an error, so "12a" is caught
  // only by comparing the end pointer.
  if (ec != std::errc() || end != cursor.data() + cursor.size()) return std::nullopt;
  return value;
}

}  // namespace brackmoor::remote::wire
