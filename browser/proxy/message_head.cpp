/*
 * Takes raw message heads apart into owned strings and answers lookups on the resulting header
 * lists. Both parsers follow one path: head_lines checks for the closing blank line and cuts at CR
 * LF, the first line is matched by hand, and parse_field turns each later line into a lower-case
 * name and a trimmed value. The first malformed piece ends the parse with nullopt, so a caller
 * never sees a partial head. The lookups return views into the caller's list, which must outlive
 * them unchanged.
 */
#include "browser/proxy/message_head.h"

#include "common/text/text.h"

namespace brackmoor::browser {

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// A field value may hold any byte but the controls (tab excepted) and DEL.
bool is_field_value(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 is negative and would pass for a control without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale, so the lookups can compare names byte for byte.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lines of a complete head without its blank line; nothing when a CR or
// LF stands outside a CR LF pair.
std::optional<std::vector<std::string_view>> head_lines(std::string_view head) {
  if (!head_complete(head)) return std::nullopt;
  // This drops the last line's own CR LF along with the blank line, so the loop ends on the line
  // after which no CR LF is found: "A\r\nB\r\n\r\n" gives "A" and "B". A head of nothing but
  // "\r\n\r\n" still gives one empty line.
  head.remove_suffix(4);
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return lines;
}

std::optional<HeaderField> parse_field(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  // A name that begins with white space is a folded line; one with white
  // space before its colon is not a token either.
  if (!is_token(name)) return std::nullopt;
  const std::string_view value = trim_ows(line.substr(colon + 1));
  if (!is_field_value(value)) return std::nullopt;
  return HeaderField{lower_name(name), std::string(value)};
}

}  // namespace

std::vector<std::string_view> header_values(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const HeaderField& field : headers) {
    if (field.name == name) values.emplace_back(field.value);
  }
  return values;
}

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
  for (const HeaderField& field : headers) {
    if (field.name == name) return std::string_view(field.value);
  }
  return std::nullopt;
}

bool has_header(const HeaderList& headers, std::string_view name) { return first_header(headers, name).has_value(); }

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail either way: they are negative where char is signed and above 0x7e
    // where it is not.
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  }
  return true;
}

bool head_complete(std::string_view head) { return head.size() >= 4 && head.ends_with("\r\n\r\n"); }

std::optional<RequestHead> parse_request_head(std::string_view head) {
  const auto lines = head_lines(head);
  if (!lines || lines->empty()) return std::nullopt;
  const std::string_view request_line = lines->front();
  const std::size_t first_space = request_line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return std::nullopt;
  RequestHead request;
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  // All that follows the second space counts as the version, so a third space fails the comparison
  // below; two spaces in a row leave the target empty, which is refused too.
  const std::string_view version = request_line.substr(second_space + 1);
  if (!is_token(request.method) || request.target.empty()) return std::nullopt;
  for (const char c : request.target) {
    if (c <= 0x20 || c > 0x7e) return std::nullopt;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  // The subtraction leaves out the request line and cannot wrap, since head_lines gives at least
  // one line.
  if (lines->size() - 1 > kMaxHeaderFields) return std::nullopt;
  for (std::size_t i = 1; i < lines->size(); ++i) {
    auto field = parse_field((*lines)[i]);
    if (!field) return std::nullopt;
    request.headers.push_back(std::move(*field));
  }
  return request;
}

std::optional<ResponseHead> parse_upgrade_response(std::string_view head) {
  // is_field_value lets bytes from 0x80 up through, so encoding needs a check of its own.
  if (!common::text::is_valid_utf8(head)) return std::nullopt;
  const auto lines = head_lines(head);
  if (!lines || lines->empty()) return std::nullopt;
  const std::string_view status_line = lines->front();
  const std::size_t first_space = status_line.find(' ');
  if (first_space == std::string_view::npos || status_line.substr(0, first_space) != "HTTP/1.1") return std::nullopt;
  const std::string_view rest = status_line.substr(first_space + 1);
  // With no reason text, find gives npos and substr keeps all of `rest`, so "HTTP/1.1 101" passes;
  // "1010" does not, as the whole code is compared.
  if (rest.substr(0, rest.find(' ')) != "101") return std::nullopt;
  ResponseHead response;
  response.status = 101;
  for (std::size_t i = 1; i < lines->size(); ++i) {
    auto field = parse_field((*lines)[i]);
    if (!field) return std::nullopt;
    response.headers.push_back(std::move(*field));
  }
  return response;
}

}  // namespace brackmoor::browser
