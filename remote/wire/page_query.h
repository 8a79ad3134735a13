// The query strings of the listing routes, read as form fields with only
// their own names, and the page rules.
#pragma once

#include "remote/wire/api_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::remote::wire {

struct PageQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
};

struct ProjectQuery {
  std::optional<std::string> project_id;
};

/// The raw query (the text after "?", empty when none). A failure is the
/// whole plain-text body: "Failed to deserialize query string: <reason>".
std::expected<PageQuery, std::string> read_page_query(std::string_view query);
std::expected<ProjectQuery, std::string> read_project_query(std::string_view query);

struct CheckedPage {
  std::optional<std::string> cursor;
  std::uint64_t limit = 50;
};

/// No limit: 50; a limit outside 1-100: invalid_page_size; then a cursor
/// over 512 bytes: invalid_cursor.
std::expected<CheckedPage, ApiError> check_page_query(const PageQuery& query);

/// A cursor as a listing reads it: optional "+", one or more digits, the
/// value within 64 bits; none otherwise.
std::optional<std::uint64_t> read_cursor(std::string_view cursor);

}  // namespace brackmoor::remote::wire
