// The hosting providers' REST APIs: one bounded exchange over the shared
// HTTP client (https only, no redirects, a deadline for the head and a fresh
// one for every body read, a 3 MiB cap), each kind's API base, route and
// credential header, the verification request and the listing's mapping.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "git/guards/repository_url.h"
#include "git/records/git_error.h"
#include "git/records/git_records.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::common::http {
class Client;
}  // namespace brackmoor::common::http

namespace brackmoor::git {

struct GitService;

inline constexpr std::size_t kProviderBodyLimit = 3'145'728;
inline constexpr auto kProviderRequestTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kListingLimit = 100;
inline constexpr std::size_t kAccountLimit = 100;

inline constexpr const char* kProviderInsecureText = "Unable to contact the Git provider securely.";
inline constexpr const char* kProviderRedirectText = "Git provider redirects are not allowed.";
inline constexpr const char* kProviderReadText = "Unable to read Git provider response.";
inline constexpr const char* kProviderTooLargeText = "Git provider response is too large.";
inline constexpr const char* kProviderInvalidText = "Git provider returned an invalid response.";
inline constexpr const char* kProviderOriginText = "Invalid Git provider API origin.";
inline constexpr const char* kProviderRouteText = "Invalid Git provider API route.";
inline constexpr const char* kProviderCredentialsText = "Invalid Git provider credentials.";
inline constexpr const char* kVerifyFailedText = "Unable to verify Git provider credentials.";
inline constexpr const char* kAzureOrganizationText = "Enter your Azure DevOps organization name.";
inline constexpr const char* kBitbucketWorkspaceSlugText = "Enter your Bitbucket workspace slug.";

struct GitHttpHeader {
  std::string name;
  std::string value;
};

/// One provider request. Header values may hold a token: the send wipes them.
struct GitHttpRequest {
  std::vector<GitHttpHeader> headers;
  std::string url;
  std::string method = "GET";
  std::optional<std::string> body;
  std::chrono::steady_clock::duration timeout = kProviderRequestTimeout;
};

struct GitHttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

/// The exchange: Cancelled, TimedOut, or the sentences above.
common::async::Task<GitResult<GitHttpResponse>> send_provider_request(common::http::Client& client,
                                                                      GitHttpRequest request,
                                                                      common::async::CancellationToken cancel);

/// Every byte but ASCII letters and digits as "%XX" (upper-case hex).
std::string encode_path_segment(std::string_view text);

/// The kind's API base with the route's pieces appended as path segments.
GitResult<std::string> provider_api_url(const ProviderConnection& connection, std::string_view route,
                                        const WebHosts& hosts);
/// The kind's credential header; "Invalid Git provider credentials." for a
/// value with a control byte.
GitResult<GitHttpHeader> provider_auth_header(const ProviderConnection& connection, std::string_view token);
GitResult<bj::value> parse_provider_response(const GitHttpResponse& response);
common::async::Task<GitResult<bj::value>> provider_get_json(GitService& service, const ProviderConnection& connection,
                                                            std::string_view token, std::string route,
                                                            common::async::CancellationToken cancel);

std::string_view provider_verify_route(ProviderKind kind);
std::string provider_listing_route(const ProviderConnection& connection);
/// The sentence of the first field the kind needs that is missing or malformed.
std::optional<std::string> check_provider_fields(const ProviderConnection& connection);
/// Cancelled and TimedOut stay; every failure is the one verification sentence.
GitError map_verify_error(GitError error);
/// The account a verification answer names (see the kinds' rules).
std::string verified_account_text(const ProviderConnection& connection, const bj::value& answer);
/// The repository entries ({"name", "url", "webUrl"}) of the first 100 items
/// of a listing answer whose clone URL passes the rule. The kept texts are
/// moved out of `answer`.
bj::array map_repository_listing(const ProviderConnection& connection, bj::value& answer, const WebHosts& hosts);

}  // namespace brackmoor::git
