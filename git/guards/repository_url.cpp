/*
 * Decides whether a repository address fits a provider connection, and builds the Basic header
 * sent with Git traffic. Both public checks run through apply_rule, which trims the text, breaks
 * it into UrlFields by a quick route or the full parser, and hands those to check_fields, so the
 * two checks cannot disagree. The hosts compared against come from a WebHosts, which
 * parse_git_hosting fills from JSON over the defaults. No state is kept between calls, and the
 * views in UrlFields and PathShape borrow from text that must outlive them.
 */
#include "git/guards/repository_url.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "git/guards/guards.h"

namespace brackmoor::git {

namespace {

constexpr std::size_t kMaxUrlBytes = 2000;

// Capitals and ":" are refused, so neither "GitHub.com" nor "h:1" passes. check_fields compares
// hosts byte for byte and a parsed host is in lower case, so a configured name with capitals could
// never match.
bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

/// "https://host[:port]" of a text that is exactly such an origin.
std::optional<std::string> https_origin(std::string_view text) {
  auto parsed = common::url::parse_url(text);
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->path != "/" || parsed->query || parsed->fragment) {
    return std::nullopt;
  }
  std::string origin = "https://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

/// What the rule reads of a parsed path: its segments at "/" (the leading
/// "/" opens the first, a trailing "/" yields an empty last one), the first
/// and the third of them, and whether any is "." or "..".
struct PathShape {
  std::size_t count = 0;
  std::string_view first;
  std::string_view third;
  bool dot_piece = false;
};

// "/org/p/_git/r" gives count 4, first "org" and third "_git". "/ada/demo/" gives 3 because of its
// empty last piece, "/" gives 1 and an empty path 0.
PathShape path_shape(std::string_view path) {
  PathShape shape;
  if (path.empty()) return shape;
  std::size_t start = path.front() == '/' ? 1 : 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view piece = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (shape.count == 0) shape.first = piece;
    if (shape.count == 2) shape.third = piece;
    ++shape.count;
    shape.dot_piece = shape.dot_piece || piece == "." || piece == "..";
    if (end == std::string_view::npos) return shape;
    start = end + 1;
  }
}

/// An encoded "/", "\" or "." in any letter case, a "\" or "//".
bool hidden_separator(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\' || (c == '/' && i + 1 < path.size() && path[i + 1] == '/')) return true;
    // A "%" with fewer than two characters after it is no complete escape, so "demo%2" passes.
    if (c != '%' || i + 2 >= path.size()) continue;
    const char high = path[i + 1];
    const char low = common::text::ascii_lower(path[i + 2]);
    // The first digit has no letter case in the three forms sought, so only the second is lowered.
    // "%25" matches none of them and passes.
    if ((high == '2' && (low == 'f' || low == 'e')) || (high == '5' && low == 'c')) return true;
  }
  return false;
}

/// What the rule looks at of a parsed address.
struct UrlFields {
  std::string_view scheme;
  std::optional<std::string_view> host;
  bool port = false;
  bool credentials = false;
  bool query = false;
  bool fragment = false;
  std::string_view path;
};

GitStatus check_fields(const UrlFields& url, const ProviderConnection& connection, const WebHosts& hosts) {
  const PathShape shape = path_shape(url.path);
  // These tests come before those by kind, so a GitLab address on a GitHub connection gets
  // kCleanUrlText and not the mismatch sentence. A query or fragment counts even when empty, as in
  // a lone "?" or "#".
  if (url.scheme != "https" || !url.host || *url.host != hosts.of(connection.kind) || url.port || url.credentials ||
      url.query || url.fragment || hidden_separator(url.path) || shape.dot_piece) {
    return git_failure(kCleanUrlText);
  }
  bool shaped = false;
  switch (connection.kind) {
    case ProviderKind::Bitbucket:
      // The workspace has its own sentence and is judged before the count. With the workspace
      // "team", both "/Team/repo" and "/" end here, since the comparison is exact.
      if (shape.count == 0 || shape.first != connection.workspace) return git_failure(kBitbucketWorkspaceText);
      shaped = shape.count == 2;
      break;
    case ProviderKind::GitHub:
      shaped = shape.count == 2;
      break;
    case ProviderKind::GitLab:
      // More than two pieces are allowed because GitLab projects can sit in nested groups, as in
      // "/g/s/p".
      shaped = shape.count >= 2;
      break;
    case ProviderKind::Azure:
      shaped = shape.count == 4 && shape.first == connection.organization && shape.third == "_git";
      break;
  }
  if (!shaped) return git_failure(kUrlMismatchText);
  return {};
}

/// The rule, and the address's normal text when `href` is given. A text
/// already in normal form is checked on its own parts without parsing.
GitStatus apply_rule(std::string_view url, const ProviderConnection& connection, const WebHosts& hosts,
                     std::string* href) {
  auto text = trimmed_git_text(url, "HTTPS repository URL", kMaxUrlBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  if (const auto parts = common::url::normal_form_parts(*text)) {
    // The port, credentials and fragment flags keep their default false, so this route relies on
    // normal_form_parts giving no parts for a text that has them.
    const UrlFields fields{
        .scheme = parts->scheme, .host = parts->host, .query = parts->query.has_value(), .path = parts->path};
    if (auto passed = check_fields(fields, connection, hosts); !passed) return passed;
    // Written only after the checks pass, so a refusal leaves href untouched. The appends expect
    // it to be empty on entry.
    if (href) {
      href->append(parts->scheme).append("://").append(parts->host).append(parts->path);
      if (parts->query) href->append("?").append(*parts->query);
    }
    return {};
  }
  auto parsed = common::url::parse_url(*text);
  if (!parsed) return git_failure(kCleanUrlText);
  const UrlFields fields{.scheme = parsed->scheme,
                         .host = parsed->host ? std::optional<std::string_view>(*parsed->host) : std::nullopt,
                         .port = parsed->port.has_value(),
                         .credentials = !parsed->username.empty() || !parsed->password.empty(),
                         .query = parsed->query.has_value(),
                         .fragment = parsed->fragment.has_value(),
                         .path = parsed->path};
  if (auto passed = check_fields(fields, connection, hosts); !passed) return passed;
  if (href) *href = parsed->href();
  return {};
}

}  // namespace

std::optional<WebHosts> parse_git_hosting(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Starts from the defaults, so a kind or field the JSON leaves out keeps its public host. One
  // bad member discards the whole result.
  WebHosts hosts;
  for (const auto& member : parsed->get_object()) {
    const auto kind = parse_provider_kind(member.key());
    const bj::object* entry = member.value().if_object();
    if (!kind || !entry) return std::nullopt;
    if (const bj::value* web = entry->if_contains("web")) {
      if (!web->is_string() || !plain_host(web->get_string())) return std::nullopt;
      // The kind's number is the index, so the enumerators must stay in the order of the WebHosts
      // arrays.
      hosts.web[static_cast<std::size_t>(*kind)] = std::string(web->get_string());
    }
    if (const bj::value* api = entry->if_contains("api")) {
      auto origin = api->is_string() ? https_origin(api->get_string()) : std::nullopt;
      if (!origin) return std::nullopt;
      hosts.api[static_cast<std::size_t>(*kind)] = std::move(*origin);
    }
  }
  return hosts;
}

GitResult<std::string> check_repository_url(std::string_view url, const ProviderConnection& connection,
                                            const WebHosts& hosts) {
  std::string href;
  auto passed = apply_rule(url, connection, hosts, &href);
  if (!passed) return std::unexpected(std::move(passed.error()));
  // Trimmed after the rule, which counts a trailing "/" as a piece: "/g/s/p/" passes for GitLab
  // and loses its slash here, while "/ada/demo/" was already refused for GitHub.
  return without_trailing_slashes(std::move(href));
}

GitStatus verify_repository_url(std::string_view url, const ProviderConnection& connection, const WebHosts& hosts) {
  return apply_rule(url, connection, hosts, nullptr);
}

std::string strip_url_credentials(std::string_view url) {
  auto parsed = common::url::parse_url(url);
  if (!parsed) return std::string(url);
  parsed->username.clear();
  parsed->password.clear();
  return without_trailing_slashes(parsed->href());
}

std::string basic_authorization(std::string_view user, std::string_view token) {
  std::string joined;
  // The full size is reserved first so that the appends never reallocate, which would leave a copy
  // of the token in freed memory that wipe_string cannot reach.
  joined.reserve(user.size() + 1 + token.size());
  joined.append(user).append(":").append(token);
  std::string encoded = common::text::base64_encode(joined);
  common::crypto::wipe_string(joined);
  std::string header;
  // 6 is the length of "Basic ". The reserve again avoids a stray copy, here of the encoded
  // credential.
  header.reserve(6 + encoded.size());
  header.append("Basic ").append(encoded);
  common::crypto::wipe_string(encoded);
  return header;
}

std::string git_https_authorization(const ProviderConnection& connection, std::string_view token) {
  switch (connection.kind) {
    case ProviderKind::GitHub:
      return basic_authorization("x-access-token", token);
    case ProviderKind::GitLab:
      return basic_authorization("oauth2", token);
    case ProviderKind::Bitbucket:
      return basic_authorization(connection.username, token);
    case ProviderKind::Azure:
      // Azure shares the return below the switch, with a fixed user name. Only Bitbucket reads the
      // user name from the connection.
      break;
  }
  return basic_authorization("brackmoor", token);
}

}  // namespace brackmoor::git
