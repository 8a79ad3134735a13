// The one form of repository address the Git layer accepts (a clean HTTPS
// address of the repository on the connection's own web host), the removal
// of sign-in details from addresses, and the Basic credential that goes with
// Git's HTTPS traffic to a provider.
#pragma once

#include "git/records/git_error.h"
#include "git/records/git_records.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::git {

inline constexpr const char* kCleanUrlText = "Use a clean HTTPS repository URL from the selected Git provider.";
inline constexpr const char* kBitbucketWorkspaceText = "Repository must belong to this Bitbucket workspace.";
inline constexpr const char* kUrlMismatchText = "Repository URL does not match this provider or organization.";

/// Each kind's public web host and REST API origin, in kind order.
struct WebHosts {
  std::array<std::string, 4> web{"github.com", "gitlab.com", "bitbucket.org", "dev.azure.com"};
  std::array<std::string, 4> api{"https://api.github.com", "https://gitlab.com", "https://api.bitbucket.org",
                                 "https://dev.azure.com"};
  const std::string& of(ProviderKind kind) const { return web[static_cast<std::size_t>(kind)]; }
  const std::string& api_of(ProviderKind kind) const { return api[static_cast<std::size_t>(kind)]; }
};

/// The hosts of a JSON object keyed by kind ({"github": {"web": "host",
/// "api": "https://host:port"}}), each named one replacing the default; none
/// when the text is not such an object, a "web" is not a plain host name or
/// an "api" is not a bare https origin.
std::optional<WebHosts> parse_git_hosting(std::string_view text);

/// The clean URL text (normal form, trailing "/" removed), or the sentence.
GitResult<std::string> check_repository_url(std::string_view url, const ProviderConnection& connection,
                                            const WebHosts& hosts);
/// check_repository_url's rule alone, for callers that keep the text as given.
GitStatus verify_repository_url(std::string_view url, const ProviderConnection& connection, const WebHosts& hosts);

/// The address without user name and password and without trailing "/";
/// unchanged when it does not parse.
std::string strip_url_credentials(std::string_view url);

/// "Basic " + Base64(user ":" token). The caller wipes the result.
std::string basic_authorization(std::string_view user, std::string_view token);

/// The Basic credential with the user name of the connection's kind.
std::string git_https_authorization(const ProviderConnection& connection, std::string_view token);

}  // namespace brackmoor::git
