// The checks a Codex sign-in link must pass: the loose one the sign-in
// applies to what the program returns, and the strict one the sign-in
// service (and whatever opens a link in an outside browser) applies before
// a link reaches the user.
#pragma once

#include <array>
#include <string_view>

namespace brackmoor::providers {

/// The account domains of the Codex program's maker; a sign-in link must be
/// on one of them or on a subdomain of one.
inline constexpr std::array<std::string_view, 2> kCodexAccountDomains = {"openai.com", "chatgpt.com"};

/// True for an absolute URL without user name or password that is https on
/// any host, or http on exactly "localhost", "127.0.0.1" or "[::1]".
bool is_acceptable_codex_url(std::string_view text);

/// True for an absolute https URL without user name or password, on the
/// default port (443 written or not), whose host is one of the account
/// domains or ends with "." and one of them.
bool is_allowed_sign_in_url(std::string_view text);

}  // namespace brackmoor::providers
