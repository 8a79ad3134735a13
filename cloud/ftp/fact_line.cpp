#include "cloud/ftp/fact_line.h"

#include "common/text/text.h"

#include <limits>
#include <vector>

namespace brackmoor::cloud::ftp {

namespace {

// An unsigned decimal number with one optional leading "+"; none for
// anything else and above `most`.
std::optional<std::uint64_t> plus_decimal(std::string_view text, std::uint64_t most) {
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto value = common::text::parse_u64(text);
  if (!value || *value > most) return std::nullopt;
  return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// YYYYMMDDHHMMSS, read as UTC, in seconds since the epoch (0 before it);
// none when the text is not exactly of that form or names no real time.
std::optional<std::uint64_t> modify_time(std::string_view text) {
  if (text.size() != 14) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  const unsigned year = number(0, 4);
  const unsigned month = number(4, 2);
  const unsigned day = number(6, 2);
  const unsigned hour = number(8, 2);
  const unsigned minute = number(10, 2);
  const unsigned second = number(12, 2);
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const unsigned month_days = kMonthDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  if (day > month_days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86'400 + static_cast<std::int64_t>(hour * 3'600 + minute * 60 + second);
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

FtpPermissionSet permission_digit(char c) {
  const unsigned digit = c >= '0' && c <= '7' ? static_cast<unsigned>(c - '0') : 0;
  return {.read = (digit & 4) != 0, .write = (digit & 2) != 0, .execute = (digit & 1) != 0};
}

// `text` without its leading Unicode white space.
std::string_view without_leading_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = common::text::utf8_sequence_length(text);
    if (length == 0) break;
    const std::u32string character = common::text::decode_utf8(text.substr(0, length));
    if (character.size() != 1 || !common::text::is_unicode_whitespace(character[0])) break;
    text.remove_prefix(length);
  }
  return text;
}

// The line's ";"-separated tokens, empty ones kept.
std::vector<std::string_view> fact_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t end = line.find(';', start);
    tokens.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return tokens;
    start = end + 1;
  }
}

struct Fact {
  std::string key;  ///< lower-cased
  std::string_view value;
};

// A token's fact: the key before its first "=", the value up to the next;
// none for a token without "=".
std::optional<Fact> fact_of(std::string_view token) {
  const std::size_t equals = token.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view value = token.substr(equals + 1);
  return Fact{.key = common::text::to_lower(token.substr(0, equals)), .value = value.substr(0, value.find('='))};
}

// Whether a type fact names a symbolic link in the Unix form the servers
// write for one (pure-ftpd "OS.unix=slink:/target", proftpd
// "OS.unix=symlink"): a link like "link", its target left out.
bool is_unix_link_type(std::string_view token) {
  const std::string lowered = common::text::to_lower(token);
  const std::string_view fact(lowered);
  constexpr std::string_view kPrefix = "type=os.unix=";
  if (!fact.starts_with(kPrefix)) return false;
  const std::string_view kind = fact.substr(kPrefix.size());
  return kind == "symlink" || kind == "slink" || kind.starts_with("slink:");
}

}  // namespace

bool names_listed_folder(std::string_view line) {
  for (const std::string_view token : fact_tokens(line)) {
    const auto fact = fact_of(token);
    if (!fact || fact->key != "type") continue;
    const std::string type = common::text::to_lower(fact->value);
    if (type == "cdir" || type == "pdir") return true;
  }
  return false;
}

std::expected<FtpListEntry, FactLineError> parse_fact_line(std::string_view line) {
  const std::vector<std::string_view> tokens = fact_tokens(line);
  FtpListEntry entry;
  for (const std::string_view token : tokens) {
    const auto fact = fact_of(token);
    if (!fact) continue;
    const std::string& key = fact->key;
    const std::string_view value = fact->value;

    if (key == "type") {
      const std::string type = common::text::to_lower(value);
      if (type == "dir") {
        entry.kind = FtpEntryKind::Directory;
      } else if (type == "file") {
        entry.kind = FtpEntryKind::File;
      } else if (type == "link" || is_unix_link_type(token)) {
        entry.kind = FtpEntryKind::Symlink;
        entry.link_target.clear();
      } else {
        return std::unexpected(FactLineError::Syntax);
      }
    } else if (key == "size") {
      const auto size = plus_decimal(value, std::numeric_limits<std::uint64_t>::max());
      if (!size) return std::unexpected(FactLineError::Size);
      entry.size = *size;
    } else if (key == "modify") {
      const auto modified = modify_time(value);
      if (!modified) return std::unexpected(FactLineError::Date);
      entry.modified = *modified;
    } else if (key == "unix.uid" || key == "unix.gid") {
      const auto id = plus_decimal(value, std::numeric_limits<std::uint32_t>::max());
      auto& slot = key == "unix.uid" ? entry.owner_id : entry.group_id;
      slot = id ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*id)) : std::nullopt;
    } else if (key == "unix.mode") {
      // Servers write the mode in four octal digits (pure-ftpd, proftpd:
      // "0644"), the first holding the set-id and sticky bits, which say
      // nothing of access: the last three are the mode.
      const std::string_view mode = value.size() == 4 && value[0] >= '0' && value[0] <= '7' ? value.substr(1) : value;
      if (mode.size() != 3) return std::unexpected(FactLineError::Syntax);
      for (const char c : mode) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(FactLineError::Syntax);
      }
      entry.permissions = {
          .owner = permission_digit(mode[0]), .group = permission_digit(mode[1]), .others = permission_digit(mode[2])};
    }
  }
  entry.name = std::string(without_leading_space(tokens.back()));
  return entry;
}

}  // namespace brackmoor::cloud::ftp
