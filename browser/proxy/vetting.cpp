#include "browser/proxy/vetting.h"

#include "common/errors/internal_failure.h"

#include <boost/url/parse.hpp>

#include <array>
#include <charconv>

namespace brackmoor::browser {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "te",          "trailer",          "upgrade",           "connection",         "keep-alive",
    "proxy-connection", "transfer-encoding", "proxy-authenticate", "proxy-authorization"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The comma-separated tokens of the visible-ASCII values of `name`, trimmed
// and lowered.
std::vector<std::string> list_tokens(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> tokens;
  for (const std::string_view value : header_values(headers, name)) {
    if (!is_visible_ascii(value)) continue;
    std::size_t at = 0;
    for (;;) {
      const std::size_t comma = value.find(',', at);
      tokens.push_back(lower_ascii(trim_space(value.substr(at, comma - at))));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  return tokens;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<HostAndPort> parse_authority(std::string_view text, std::uint16_t default_port) {
  auto parsed = boost::urls::parse_authority(text);
  if (!parsed) return std::nullopt;
  std::string_view host = parsed->encoded_host_address();
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  HostAndPort out{lower_ascii(host), default_port};
  if (parsed->has_port() && !parsed->port().empty()) {
    const auto port = parse_port(parsed->port());
    if (!port) return std::nullopt;
    out.port = *port;
  }
  return out;
}

}  // namespace

Framing validate_message_framing(const HeaderList& headers) {
  const auto lengths = header_values(headers, "content-length");
  if (lengths.empty()) return Framing{true, std::nullopt};
  if (lengths.size() > 1 || has_header(headers, "transfer-encoding")) return Framing{};
  const std::string_view value = lengths.front();
  if (value.empty() || !is_visible_ascii(value)) return Framing{};
  for (const char c : value) {
    if (c < '0' || c > '9') return Framing{};
  }
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return Framing{};
  return Framing{true, length};
}

bool check_host_matches_authority(const HeaderList& headers, std::string_view authority, std::uint16_t default_port) {
  const auto hosts = header_values(headers, "host");
  if (hosts.size() != 1 || !is_visible_ascii(hosts.front())) return false;
  const auto target = parse_authority(authority, default_port);
  const auto named = parse_authority(hosts.front(), default_port);
  return target && named && target->host == named->host && target->port == named->port;
}

bool connection_lists_upgrade(const HeaderList& headers) {
  for (const std::string& token : list_tokens(headers, "connection")) {
    if (token == "upgrade") return true;
  }
  return false;
}

HeaderList copy_end_to_end_headers(const HeaderList& headers) {
  const std::vector<std::string> listed = list_tokens(headers, "connection");
  HeaderList out;
  for (const HeaderField& field : headers) {
    bool hop = false;
    for (const std::string_view name : kHopByHop) hop = hop || field.name == name;
    for (const std::string& name : listed) hop = hop || field.name == name;
    if (!hop) out.push_back(field);
  }
  return out;
}

std::string upstream_host_value(std::string_view host, std::uint16_t port) {
  std::string value;
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    value = "[" + std::string(host) + "]";
  } else {
    value = std::string(host);
  }
  value += ':';
  value += std::to_string(port);
  if (!is_visible_ascii(value)) throw common::InternalFailure("validated URL authority is a valid header");
  return value;
}

std::string origin_form_target(std::string_view path, const std::optional<std::string>& query) {
  std::string target = path.empty() ? std::string("/") : std::string(path);
  if (query) {
    target += '?';
    target += *query;
  }
  return target;
}

std::optional<std::string> build_upgrade_request(std::string_view target, const HeaderList& headers) {
  std::string head = "GET ";
  head += target;
  head += " HTTP/1.1\r\n";
  for (const HeaderField& field : headers) {
    // CR, LF, the other controls but tab, DEL and bytes above 0x7e.
    if (!is_visible_ascii(field.value)) return std::nullopt;
    head += field.name;
    head += ": ";
    head += field.value;
    head += "\r\n";
  }
  head += "\r\n";
  if (head.size() > kMaxHeadBytes) return std::nullopt;
  return head;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 413: return "Payload Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Bad Request";
  }
}

std::string proxy_error_response(unsigned status, std::optional<HeaderField> extra) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  reply += "connection: close\r\n";
  if (extra) {
    if (!is_visible_ascii(extra->value)) throw common::InternalFailure("proxy answer header is a valid header");
    reply += extra->name + ": " + extra->value + "\r\n";
  }
  reply += "content-length: 0\r\n\r\n";
  return reply;
}

std::optional<AbsoluteTarget> split_absolute_target(std::string_view target) {
  const std::size_t separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = target.substr(0, separator);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return std::nullopt;
  for (const char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string_view after = target.substr(separator + 3);
  const std::size_t end = after.find_first_of("/?#");
  AbsoluteTarget parts{lower_ascii(scheme), std::string(after.substr(0, end)), ""};
  if (end != std::string_view::npos) parts.rest = std::string(after.substr(end));
  if (parts.authority.empty()) return std::nullopt;
  return parts;
}

std::optional<std::uint16_t> connect_target_port(std::string_view target) {
  if (target.empty() || target.find("://") != std::string_view::npos || target.find_first_of("/@?#") != std::string_view::npos) {
    return std::nullopt;
  }
  auto parsed = boost::urls::parse_authority(target);
  if (!parsed || parsed->has_userinfo() || !parsed->has_port()) return std::nullopt;
  const auto port = parse_port(parsed->port());
  if (!port || *port == 0) return std::nullopt;
  return port;
}

}  // namespace brackmoor::browser
