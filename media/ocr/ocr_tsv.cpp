// The parser of tesseract's TSV word table. It accepts exactly the table
// shape tesseract 5 writes and nothing looser: a row that does not fit ends
// the parse with a short error word, and nothing partial is returned.
#include "common/text/text.h"
#include "media/ocr/ocr_runner.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace brackmoor::media {

namespace {

constexpr std::string_view kTsvHeader =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kTsvColumns = 12;
/// The word rows; pages, blocks, paragraphs and lines are 1 to 4.
constexpr std::uint64_t kWordLevel = 5;

/// Cuts `rest` at its next line feed. A last piece without a line feed
/// counts only when it is not empty.
bool next_line(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  while (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

/// An unsigned decimal no larger than `most`: one optional "+", then at
/// least one digit and nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t most) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Whether `text` is a decimal number with optional sign, fraction and
/// exponent ("1", "1.", ".5", "-2.5e-3"), or a spelling of infinity or
/// not-a-number in any case. Hexadecimal forms, spaces and "nan(...)" are not.
bool is_float_syntax(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  const std::string lowered = common::text::ascii_lowered(text);
  if (lowered == "inf" || lowered == "infinity" || lowered == "nan") return true;
  std::size_t at = 0;
  std::size_t digits = 0;
  while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent_digits = 0;
    while (at < text.size() && is_digit(text[at])) ++at, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return at == text.size();
}

/// The C locale, so a decimal point is always ".", whatever the process's
/// locale says.
locale_t c_locale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

/// The value of a number of is_float_syntax form, correctly rounded: too
/// large a magnitude is an infinity, too small a one zero.
std::optional<double> parse_float(std::string_view text) {
  if (!is_float_syntax(text)) return std::nullopt;
  const std::string terminated(text);
  return ::strtod_l(terminated.c_str(), nullptr, c_locale());
}

struct WordPlace {
  std::uint64_t page = 0;
  std::uint64_t block = 0;
  std::uint64_t paragraph = 0;
  std::uint64_t line = 0;
};

}  // namespace

std::string_view ocr_tsv_fault_text(OcrTsvFault fault) {
  switch (fault) {
    case OcrTsvFault::OutputSizeExceeded:
      return "output size exceeded";
    case OcrTsvFault::HeaderMissing:
      return "header missing";
    case OcrTsvFault::HeaderMismatch:
      return "header mismatch";
    case OcrTsvFault::EmptyRow:
      return "empty row";
    case OcrTsvFault::ColumnCountMismatch:
      return "column count mismatch";
    case OcrTsvFault::InvalidLevel:
      return "invalid level";
    case OcrTsvFault::InvalidIntegerColumn:
      return "invalid integer column";
    case OcrTsvFault::InvalidConfidence:
      return "invalid confidence";
    case OcrTsvFault::NonFiniteConfidence:
      return "non-finite confidence";
    case OcrTsvFault::ConfidenceOutOfRange:
      return "confidence out of range";
  }
  return {};
}

std::expected<OcrTable, OcrTsvFault> parse_ocr_tsv(std::string_view text) {
  if (text.size() > kOcrOutputLimit) return std::unexpected(OcrTsvFault::OutputSizeExceeded);
  std::string_view rest = text;
  std::string_view header;
  if (!next_line(rest, header)) return std::unexpected(OcrTsvFault::HeaderMissing);
  if (header.starts_with(kByteOrderMark)) header.remove_prefix(kByteOrderMark.size());
  if (header != kTsvHeader) return std::unexpected(OcrTsvFault::HeaderMismatch);

  OcrTable table;
  double sum = 0;
  std::size_t count = 0;
  std::optional<WordPlace> previous;
  std::string_view row;
  while (next_line(rest, row)) {
    if (row.empty()) return std::unexpected(OcrTsvFault::EmptyRow);
    std::array<std::string_view, kTsvColumns> fields;
    std::size_t found = 0;
    for (std::string_view cells = row;;) {
      const std::size_t tab = cells.find('\t');
      if (found == kTsvColumns) return std::unexpected(OcrTsvFault::ColumnCountMismatch);
      fields[found++] = cells.substr(0, tab);
      if (tab == std::string_view::npos) break;
      cells.remove_prefix(tab + 1);
    }
    if (found != kTsvColumns) return std::unexpected(OcrTsvFault::ColumnCountMismatch);

    const auto level = parse_unsigned(fields[0], std::numeric_limits<std::uint8_t>::max());
    if (!level || *level < 1 || *level > kWordLevel) return std::unexpected(OcrTsvFault::InvalidLevel);
    std::array<std::uint64_t, 9> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const auto number = parse_unsigned(fields[i + 1], std::numeric_limits<std::uint32_t>::max());
      if (!number) return std::unexpected(OcrTsvFault::InvalidIntegerColumn);
      numbers[i] = *number;
    }
    const auto confidence = parse_float(fields[10]);
    if (!confidence) return std::unexpected(OcrTsvFault::InvalidConfidence);
    if (!std::isfinite(*confidence)) return std::unexpected(OcrTsvFault::NonFiniteConfidence);

    if (*level != kWordLevel) continue;
    // tesseract marks a word it did not score with -1.
    if (*confidence == -1.0) continue;
    if (*confidence < 0.0 || *confidence > 100.0) return std::unexpected(OcrTsvFault::ConfidenceOutOfRange);
    const std::string_view word = common::text::trim(fields[11]);
    if (word.empty()) continue;

    const WordPlace place{.page = numbers[0], .block = numbers[1], .paragraph = numbers[2], .line = numbers[3]};
    if (previous) {
      const bool same_paragraph =
          place.page == previous->page && place.block == previous->block && place.paragraph == previous->paragraph;
      if (same_paragraph && place.line == previous->line) {
        table.text += ' ';
      } else if (same_paragraph) {
        table.text += '\n';
      } else {
        table.text += "\n\n";
      }
    }
    table.text += word;
    previous = place;
    sum += *confidence;
    ++count;
  }

  if (count > 0) {
    const double mean = sum / static_cast<double>(count);
    if (std::isfinite(mean) && mean >= 0.0 && mean <= 100.0) table.confidence = mean;
  }
  return table;
}

}  // namespace brackmoor::media
