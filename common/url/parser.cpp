// The basic URL parser of the standard, without a base URL and without a
// state override: one pass over the input by a state machine, which steps
// back at most over the text of the authority once.
#include "common/text/text.h"
#include "common/url/host.h"
#include "common/url/percent_encoding.h"
#include "common/url/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::common::url {
namespace url_parser_detail {

constexpr std::string_view kMissingSchemeText = "missing scheme";
constexpr std::string_view kHostMissingText = "host missing";
constexpr std::string_view kInvalidPortText = "invalid port";
constexpr std::string_view kPortOutOfRangeText = "port out of range";

enum class ParserState : std::uint8_t {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

constexpr int kEof = -1;

// The input as the standard reads it: a string of scalar values (ill-formed
// UTF-8 becomes U+FFFD first, as decoding it would), without leading and
// trailing C0 controls and spaces, and without any tab or newline.
std::string clean_input(std::string_view raw) {
  std::string decoded;
  if (!text::is_valid_utf8(raw)) {
    decoded = text::to_valid_utf8_lossy(raw);
    raw = decoded;
  }
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  const std::string_view kept = raw.substr(begin, end - begin);
  std::size_t plain = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const char c = kept[i];
    if (static_cast<unsigned char>(c) > '\r' || (c != '\t' && c != '\n' && c != '\r')) continue;
    out.append(kept, plain, i - plain);
    plain = i + 1;
  }
  out.append(kept, plain, kept.size() - plain);
  return out;
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit_char(int c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// The characters that end a run of plain input in a state.
using StopSet = std::array<bool, 256>;

constexpr StopSet stop_set(std::string_view stops) {
  StopSet set{};
  for (const char c : stops) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr StopSet kOpaquePathStops = stop_set("?#");
constexpr StopSet kQueryStops = stop_set("#");
constexpr StopSet kAuthorityStops = stop_set("@/?#");
constexpr StopSet kSpecialAuthorityStops = stop_set("@/?#\\");
constexpr StopSet kHostStops = stop_set(":[]/?#");
constexpr StopSet kSpecialHostStops = stop_set(":[]/?#\\");
constexpr StopSet kPathStops = stop_set("/?#");
constexpr StopSet kSpecialPathStops = stop_set("/?#\\");

// One run of the parser; the members are the URL being built and the
// machine's own variables.
class UrlParser {
 public:
  explicit UrlParser(std::string input) : input_(std::move(input)) {}

  std::expected<Url, UrlError> run();

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < size() ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)]) : kEof;
  }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }
  // Where the run that starts with the character at the pointer (taken as
  // it is) and goes on over characters outside `stops` (with "\\" added
  // when the scheme is special, in `special_stops`) ends. The states copy
  // such a run at once instead of a character at a time.
  std::size_t run_end(const StopSet& stops, const StopSet& special_stops) const {
    const StopSet& set = special_ ? special_stops : stops;
    std::size_t end = static_cast<std::size_t>(pointer_) + 1;
    while (end < input_.size() && !set[static_cast<unsigned char>(input_[end])]) ++end;
    return std::min(end, input_.size());
  }
  // Takes the run from the pointer to `end` (exclusive), leaving the pointer
  // on its last character for the loop to step past.
  std::string_view take_run(std::size_t end) {
    const std::string_view run =
        std::string_view(input_).substr(static_cast<std::size_t>(pointer_), end - static_cast<std::size_t>(pointer_));
    pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
    return run;
  }
  std::expected<void, UrlError> step(int c);
  void reconsume_in(ParserState state);
  void start_query_or_fragment(int c);
  void shorten_path();
  void end_path_segment(int c);
  Url finish();

  std::expected<void, UrlError> authority_step(int c);
  std::expected<void, UrlError> host_step(int c);
  std::expected<void, UrlError> port_step(int c);
  std::expected<void, UrlError> file_host_step(int c);
  void path_step(int c);

  std::string input_;
  std::ptrdiff_t pointer_ = 0;
  ParserState state_ = ParserState::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool special_ = false;

  Url url_;
  std::vector<std::string> segments_;
  bool opaque_path_ = false;
};

std::expected<Url, UrlError> UrlParser::run() {
  for (;; ++pointer_) {
    if (auto stepped = step(at(pointer_)); !stepped) return std::unexpected(std::move(stepped.error()));
    if (pointer_ >= size()) break;
  }
  return finish();
}

std::expected<void, UrlError> UrlParser::step(int c) {
  switch (state_) {
    case ParserState::SchemeStart:
      // Without a base URL an input that does not start with a scheme has
      // nothing to be relative to.
      if (!is_ascii_alpha(c)) return url_failure(kMissingSchemeText);
      buffer_ += text::ascii_lower(static_cast<char>(c));
      state_ = ParserState::Scheme;
      return {};

    case ParserState::Scheme:
      if (is_ascii_alpha(c) || is_ascii_digit_char(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += text::ascii_lower(static_cast<char>(c));
        return {};
      }
      if (c != ':') return url_failure(kMissingSchemeText);
      url_.scheme = std::move(buffer_);
      buffer_.clear();
      special_ = is_special_scheme(url_.scheme);
      if (url_.scheme == "file") {
        state_ = ParserState::File;
      } else if (special_) {
        state_ = ParserState::SpecialAuthoritySlashes;
      } else if (at(pointer_ + 1) == '/') {
        state_ = ParserState::PathOrAuthority;
        ++pointer_;
      } else {
        opaque_path_ = true;
        state_ = ParserState::OpaquePath;
      }
      return {};

    case ParserState::SpecialAuthoritySlashes:
      if (c == '/' && at(pointer_ + 1) == '/') {
        state_ = ParserState::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        reconsume_in(ParserState::SpecialAuthorityIgnoreSlashes);
      }
      return {};

    case ParserState::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') reconsume_in(ParserState::Authority);
      return {};

    case ParserState::PathOrAuthority:
      if (c == '/') {
        state_ = ParserState::Authority;
      } else {
        reconsume_in(ParserState::Path);
      }
      return {};

    case ParserState::Authority:
      return authority_step(c);
    case ParserState::Host:
      return host_step(c);
    case ParserState::Port:
      return port_step(c);

    case ParserState::File:
    case ParserState::FileSlash:
      // "file:" has an empty host unless "//" or "\\" brings one.
      if (state_ == ParserState::File) url_.host.emplace();
      if (c == '/' || c == '\\') {
        state_ = state_ == ParserState::File ? ParserState::FileSlash : ParserState::FileHost;
      } else {
        reconsume_in(ParserState::Path);
      }
      return {};

    case ParserState::FileHost:
      return file_host_step(c);

    case ParserState::PathStart:
      if (special_) {
        state_ = ParserState::Path;
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?' || c == '#') {
        start_query_or_fragment(c);
      } else if (c != kEof) {
        state_ = ParserState::Path;
        if (c != '/') --pointer_;
      }
      return {};

    case ParserState::Path:
      path_step(c);
      return {};

    case ParserState::OpaquePath:
      if (c == '?' || c == '#') {
        start_query_or_fragment(c);
      } else if (c != kEof) {
        append_percent_encoded(url_.path, take_run(run_end(kOpaquePathStops, kOpaquePathStops)), EncodeSet::C0Control);
      }
      return {};

    case ParserState::Query:
      if (c == '#') {
        start_query_or_fragment(c);
      } else if (c != kEof) {
        append_percent_encoded(*url_.query, take_run(run_end(kQueryStops, kQueryStops)),
                               special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
      }
      return {};

    case ParserState::Fragment:
      if (c != kEof) append_percent_encoded(*url_.fragment, take_run(input_.size()), EncodeSet::Fragment);
      return {};
  }
  return {};
}

void UrlParser::reconsume_in(ParserState state) {
  state_ = state;
  --pointer_;
}

void UrlParser::start_query_or_fragment(int c) {
  if (c == '?') {
    url_.query.emplace();
    state_ = ParserState::Query;
  } else {
    url_.fragment.emplace();
    state_ = ParserState::Fragment;
  }
}

// Everything up to the host: the user name and password before the last "@".
std::expected<void, UrlError> UrlParser::authority_step(int c) {
  if (c == '@') {
    // An earlier "@" was part of the credentials after all.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (const char code_unit : buffer_) {
      if (code_unit == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_percent_encoded(password_token_seen_ ? url_.password : url_.username,
                             static_cast<unsigned char>(code_unit), EncodeSet::Userinfo);
    }
    buffer_.clear();
  } else if (ends_authority(c)) {
    if (at_sign_seen_ && buffer_.empty()) return url_failure(kHostMissingText);
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = ParserState::Host;
  } else {
    buffer_ += take_run(run_end(kAuthorityStops, kSpecialAuthorityStops));
  }
  return {};
}

std::expected<void, UrlError> UrlParser::host_step(int c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return url_failure(kHostMissingText);
    auto host = parse_host(buffer_, special_);
    if (!host) return std::unexpected(std::move(host.error()));
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = ParserState::Port;
  } else if (ends_authority(c)) {
    --pointer_;
    if (special_ && buffer_.empty()) return url_failure(kHostMissingText);
    auto host = parse_host(buffer_, special_);
    if (!host) return std::unexpected(std::move(host.error()));
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = ParserState::PathStart;
  } else if (c == '[' || c == ']') {
    inside_brackets_ = c == '[';
    buffer_ += static_cast<char>(c);
  } else {
    buffer_ += take_run(run_end(kHostStops, kSpecialHostStops));
  }
  return {};
}

std::expected<void, UrlError> UrlParser::port_step(int c) {
  if (is_ascii_digit_char(c)) {
    buffer_ += static_cast<char>(c);
    return {};
  }
  if (!ends_authority(c)) return url_failure(kInvalidPortText);
  if (!buffer_.empty()) {
    std::uint32_t value = 0;
    for (const char digit : buffer_) {
      value = value * 10 + static_cast<std::uint32_t>(digit - '0');
      if (value > 65535) return url_failure(kPortOutOfRangeText);
    }
    const auto port = static_cast<std::uint16_t>(value);
    if (port == default_port(url_.scheme)) {
      url_.port.reset();
    } else {
      url_.port = port;
    }
    buffer_.clear();
  }
  state_ = ParserState::PathStart;
  --pointer_;
  return {};
}

std::expected<void, UrlError> UrlParser::file_host_step(int c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_ += static_cast<char>(c);
    return {};
  }
  --pointer_;
  if (is_windows_drive_letter(buffer_)) {
    // "file://c:/x" is a path with a drive letter, not a host; the buffer
    // becomes the first path segment.
    state_ = ParserState::Path;
  } else if (buffer_.empty()) {
    url_.host.emplace();
    state_ = ParserState::PathStart;
  } else {
    auto host = parse_host(buffer_, true);
    if (!host) return std::unexpected(std::move(host.error()));
    if (*host == "localhost") host->clear();
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = ParserState::PathStart;
  }
  return {};
}

void UrlParser::path_step(int c) {
  if (c == kEof || is_slash(c) || c == '?' || c == '#') {
    end_path_segment(c);
    if (c == '?' || c == '#') start_query_or_fragment(c);
  } else {
    append_percent_encoded(buffer_, take_run(run_end(kPathStops, kSpecialPathStops)), EncodeSet::Path);
  }
}

void UrlParser::end_path_segment(int c) {
  if (is_double_dot_segment(buffer_)) {
    shorten_path();
    // "/a/.." ends in a directory: its path is "/", not nothing.
    if (!is_slash(c)) segments_.emplace_back();
  } else if (is_single_dot_segment(buffer_)) {
    if (!is_slash(c)) segments_.emplace_back();
  } else {
    if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
    segments_.push_back(std::move(buffer_));
  }
  buffer_.clear();
}

void UrlParser::shorten_path() {
  // ".." never climbs above a file URL's drive letter.
  if (url_.scheme == "file" && segments_.size() == 1 && is_normalized_windows_drive_letter(segments_[0])) return;
  if (!segments_.empty()) segments_.pop_back();
}

Url UrlParser::finish() {
  if (!opaque_path_) {
    std::size_t length = 0;
    for (const auto& segment : segments_) length += segment.size() + 1;
    url_.path.reserve(length);
    for (const auto& segment : segments_) {
      url_.path += '/';
      url_.path += segment;
    }
  }
  return std::move(url_);
}

// Characters the parser copies into a path segment or a query as they are
// and that mean nothing there. "%" is left out because "%2e" is a dot
// segment, a backslash because it ends a segment of a special scheme, and
// "'" from the query because a special scheme's query encodes it.
constexpr StopSet plain_set(std::string_view extra) {
  StopSet set{};
  for (int c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (const char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr StopSet kPlainHostChars = [] {
  StopSet set{};
  for (int c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = true;
  set['-'] = set['.'] = true;
  return set;
}();
constexpr StopSet kPlainPathChars = plain_set("-._~!$&'()*+,;=:@/");
constexpr StopSet kPlainQueryChars = plain_set("-._~!$&()*+,;=:@/?");

bool is_dot_piece(std::size_t length, std::size_t dots) { return length != 0 && length <= 2 && dots == length; }

// Most addresses the system reads are already in their normal form: a
// special scheme other than "file" in lower case, "//", a lower-case ASCII
// domain that is not an IPv4 address and has no "xn--" label, then a path
// and a query of plain characters without dot segments, and no
// credentials, port or fragment. The state machine would hand such a text
// back unchanged, so it is cut at its delimiters at once; every other text
// goes through the machine.
std::optional<UrlParts> normal_form(std::string_view input) {
  const std::size_t colon = input.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = input.substr(0, colon);
  if (scheme != "https" && scheme != "http" && scheme != "wss" && scheme != "ws" && scheme != "ftp") {
    return std::nullopt;
  }
  if (input.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::size_t host_begin = colon + 3;
  std::size_t end = host_begin;
  bool label_start = true;
  for (; end < input.size() && input[end] != '/' && input[end] != '?'; ++end) {
    const char c = input[end];
    if (!kPlainHostChars[static_cast<unsigned char>(c)]) return std::nullopt;
    if (label_start && c == 'x' && input.substr(end, 4) == "xn--") return std::nullopt;
    label_start = c == '.';
  }
  const std::string_view host = input.substr(host_begin, end - host_begin);
  if (host.empty() || domain_ends_in_number(host)) return std::nullopt;
  // One pass over the path, counting the length and the dots of the piece
  // being read: a piece of one or two dots only is a dot segment.
  std::size_t mark = end;
  std::size_t piece_length = 0;
  std::size_t piece_dots = 0;
  for (; mark < input.size() && input[mark] != '?'; ++mark) {
    const char c = input[mark];
    if (!kPlainPathChars[static_cast<unsigned char>(c)]) return std::nullopt;
    if (c == '/') {
      if (is_dot_piece(piece_length, piece_dots)) return std::nullopt;
      piece_length = piece_dots = 0;
    } else {
      ++piece_length;
      piece_dots += c == '.' ? 1 : 0;
    }
  }
  if (is_dot_piece(piece_length, piece_dots)) return std::nullopt;
  const std::string_view path = input.substr(end, mark - end);
  if (mark == input.size()) mark = std::string_view::npos;
  std::optional<std::string_view> query;
  if (mark != std::string_view::npos) {
    query = input.substr(mark + 1);
    for (const char c : *query) {
      if (!kPlainQueryChars[static_cast<unsigned char>(c)]) return std::nullopt;
    }
  }
  return UrlParts{.scheme = scheme, .host = host, .path = path.empty() ? std::string_view("/") : path, .query = query};
}

}  // namespace url_parser_detail

std::optional<UrlParts> normal_form_parts(std::string_view input) { return url_parser_detail::normal_form(input); }

std::expected<Url, UrlError> parse_url(std::string_view input) {
  if (const auto parts = url_parser_detail::normal_form(input)) {
    std::expected<Url, UrlError> url(std::in_place);
    url->scheme = parts->scheme;
    url->host.emplace(parts->host);
    url->path = parts->path;
    if (parts->query) url->query.emplace(*parts->query);
    return url;
  }
  return url_parser_detail::UrlParser(url_parser_detail::clean_input(input)).run();
}

}  // namespace brackmoor::common::url
