/*
 * Reduces Host and Origin values to one canonical spelling and compares them as plain text, and
 * maps API paths to the scope and project they need. normalize_authority is the base of the header
 * rules: host_and_origin_allowed looks its result up among the accepted hosts, and
 * origin_matches_host puts an Origin through it before comparing. The route rules split the path
 * with api_segments and test the pieces with matches, so scope and project are read from the same
 * segments. Nothing here keeps state; the accepted hosts and the lan flag come from the caller.
 */
#include "remote/server/host_rules.h"

#include "common/text/control_characters.h"
#include "common/text/text.h"
#include "common/url/percent_encoding.h"
#include "common/url/url.h"
#include "remote/wire/ip_address.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace brackmoor::remote {

namespace {

constexpr std::size_t kLongestAuthority = 255;
constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLocalhostSuffix = ".localhost";
constexpr std::string_view kApiPrefix = "/api/v1/";

// Control characters of both ranges, "*" and "@".
bool has_refused_character(std::string_view text) {
  // "@" would make the URL parser take the text before it as credentials and the rest as the host.
  return common::text::has_control_character(text) || text.find_first_of("*@") != std::string_view::npos;
}

// Expects lower case without trailing dots. The suffix keeps its dot, so "app.localhost" matches
// and "mylocalhost" does not.
bool is_localhost_name(std::string_view name) { return name == kLocalhost || name.ends_with(kLocalhostSuffix); }

std::string with_port(std::string host, std::optional<std::uint16_t> port) {
  if (port) {
    host += ':';
    host += std::to_string(*port);
  }
  return host;
}

bool is_web_scheme(std::string_view scheme) {
  return common::text::ascii_iequals(scheme, "http") || common::text::ascii_iequals(scheme, "https");
}

// The segments after "/api/v1/", empty ones included; none for a path
// outside the API.
std::optional<std::vector<std::string_view>> api_segments(std::string_view path) {
  if (!path.starts_with(kApiPrefix)) return std::nullopt;
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(kApiPrefix.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    // The views point into `path`, which must outlive them. "/api/v1/" gives one empty segment,
    // and "/api/v1/chats/" gives "chats" and an empty one.
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

using Segments = std::vector<std::string_view>;

// Whether `segments` follow `pattern`, where an empty pattern entry stands
// for one non-empty segment of any text.
bool matches(const Segments& segments, std::initializer_list<std::string_view> pattern) {
  if (segments.size() != pattern.size()) return false;
  std::size_t i = 0;
  for (std::string_view expected : pattern) {
    const std::string_view actual = segments[i++];
    // An empty segment never fits a placeholder, so "/api/v1/chats/" does not pass for {"chats",
    // ""}. Segments are compared as sent, without percent-decoding. The size test above keeps the
    // index in range.
    if (expected.empty() ? actual.empty() : actual != expected) return false;
  }
  return true;
}

std::optional<Scope> get_route_scope(const Segments& segments) {
  if (matches(segments, {"status"}) || matches(segments, {"projects"})) return Scope::ProjectsRead;
  if (matches(segments, {"models"})) return Scope::ModelsRead;
  if (matches(segments, {"projects", "", "chats"}) || matches(segments, {"chats", ""})) return Scope::ChatsRead;
  if (matches(segments, {"usage"})) return Scope::UsageRead;
  if (matches(segments, {"pet"}) || matches(segments, {"pet", "sprite"})) return Scope::PetRead;
  return std::nullopt;
}

std::optional<Scope> post_route_scope(const Segments& segments) {
  if (matches(segments, {"chats"})) return Scope::ChatsCreate;
  if (matches(segments, {"chats", "", "messages"})) return Scope::MessagesSend;
  if (matches(segments, {"chats", "", "steer"})) return Scope::ChatsSteer;
  if (matches(segments, {"chats", "", "stop"})) return Scope::ChatsStop;
  return std::nullopt;
}

}  // namespace

bool visible_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Refuses DEL (0x7F) and every byte from 0x80 as well; an empty text passes.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string> normalize_authority(std::string_view text) {
  if (text.empty() || text.size() > kLongestAuthority || has_refused_character(text)) return std::nullopt;
  // The scheme is there only so that the URL parser accepts the text. It also makes 80 the default
  // port: "App.LOCALHOST.:80" becomes "app.localhost", while with ":8080" the port stays.
  std::string input = "http://";
  input += text;
  const auto url = common::url::parse_url(input);
  if (!url || !url->host || url->host->empty() || !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  // The parser writes an IPv4 address in its dotted form already ("127.1"
  // reads as 127.0.0.1) and an IPv6 literal in brackets, which no rule
  // below accepts.
  if (const auto address = IpAddress::parse(*url->host); address && !address->v6) {
    return with_port(address->text(), url->port);
  }
  std::string name = common::text::ascii_lowered(*url->host);
  while (name.ends_with('.')) name.pop_back();
  if (!is_localhost_name(name)) return std::nullopt;
  return with_port(std::move(name), url->port);
}

bool is_local_host(std::string_view authority) {
  const std::size_t colon = authority.rfind(':');
  const std::string_view host = authority.substr(0, colon);
  if (const auto address = IpAddress::parse(host)) return is_private_or_loopback(*address);
  return colon == std::string_view::npos && is_localhost_name(host);
}

bool origin_matches_host(std::string_view origin, std::string_view canonical_host, bool lan) {
  const auto url = common::url::parse_url(origin);
  if (!url || !url->username.empty() || !url->password.empty() || !url->host || url->host->empty()) return false;
  if (url->path != "/" || url->query || url->fragment || !is_web_scheme(url->scheme)) return false;
  // The origin's host and port go through the same function as the Host did, so equal authorities
  // have equal text. The comparison is exact, so `canonical_host` must already be normalised.
  const auto authority = normalize_authority(with_port(*url->host, url->port));
  if (!authority || *authority != canonical_host) return false;
  return !lan || is_local_host(*authority);
}

bool host_and_origin_allowed(const RemoteServerState& state, const RemoteRequest& request) {
  // header() returns only the first match, so a second Host would go unjudged; the count also
  // makes the dereference below valid.
  if (request.header_count("host") != 1) return false;
  const std::string_view host = *request.header("host");
  if (!visible_ascii(host)) return false;
  // An accepted host is already in canonical form, which normalises to
  // itself: a Host sent exactly so needs no parse.
  const auto canonical =
      state.accepted_hosts.contains(host) ? std::optional<std::string>(host) : normalize_authority(host);
  if (!canonical || !state.accepted_hosts.contains(*canonical)) return false;
  // A missing Origin passes here; routes that insist on one call same_origin_request as well.
  if (const auto origin = request.header("origin")) {
    if (!visible_ascii(*origin) || !origin_matches_host(*origin, *canonical, state.lan)) return false;
  }
  if (const auto site = request.header("sec-fetch-site")) {
    if (!visible_ascii(*site) || common::text::ascii_iequals(*site, "cross-site")) return false;
  }
  return !request.scheme || is_web_scheme(*request.scheme);
}

bool same_origin_request(const RemoteRequest& request, bool lan) {
  const auto origin = request.header("origin");
  const auto host = request.header("host");
  if (!origin || !host || !visible_ascii(*origin) || !visible_ascii(*host)) return false;
  // Compares the request only with itself and does not consult the accepted hosts, so it relies on
  // host_and_origin_allowed having run first.
  const auto canonical = normalize_authority(*host);
  return canonical && origin_matches_host(*origin, *canonical, lan);
}

bool is_interface_file_request(std::string_view method, std::string_view path) {
  // "/assets" without the closing slash is no interface file and goes on through the guard's
  // further checks.
  return method == "GET" && (path == "/" || path.starts_with("/assets/"));
}

std::optional<Scope> route_scope(std::string_view method, std::string_view path) {
  const auto segments = api_segments(path);
  if (!segments) return std::nullopt;
  // Methods are compared with case, so "get", like HEAD or DELETE, has no scope and ends as
  // not_found in the guard.
  if (method == "GET") return get_route_scope(*segments);
  if (method == "POST") return post_route_scope(*segments);
  return std::nullopt;
}

std::optional<std::string> path_project(std::string_view path) {
  const auto segments = api_segments(path);
  if (!segments || !matches(*segments, {"projects", "", "chats"})) return std::nullopt;
  // matches has proved that there are three segments. Decoding comes after the split, so an
  // encoded slash stays inside the project: "/api/v1/projects/a%2Fb/chats" gives "a/b".
  return common::url::percent_decode((*segments)[1]);
}

}  // namespace brackmoor::remote
